// The file guard's checker module: reads the whole file from standard input, checks it as the
// kind named by its one argument (or prepares it as a picture for "prepare-image"), and writes
// exactly one reply to standard output. It sees no files, no environment and a frozen clock.
#include <cstdio>
#include <string>

#include "bramble/file_guard/images.hpp"
#include "bramble/file_guard/inspect.hpp"

namespace {

std::string read_stdin() {
  std::string input;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (n == 0) break;
    input.append(buffer, n);
  }
  return input;
}

std::string reply_for(const std::string& check, const std::string& input) {
  using namespace bramble::file_guard;
  if (check == "prepare-image") return images::write_prepared_reply(images::prepare_image(input));
  if (const auto kind = Kind::from_wire(check)) return write_guest_reply(inspect(*kind, input));
  return write_guest_reply(refuse("the file check does not know the check \"" + check + "\""));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string check = argc >= 2 ? argv[1] : "";
  const std::string input = read_stdin();
  const std::string reply = reply_for(check, input);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
  return 0;
}
