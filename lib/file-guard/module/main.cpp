// The file guard's checker module: reads the whole file from standard input, checks it as the
// kind named by its one argument (or prepares it as a picture for "prepare-image"), and writes
// exactly one reply to standard output. It sees no files, no environment and a frozen clock.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "bramble/file_guard/images.hpp"
#include "bramble/file_guard/inspect.hpp"

namespace {

// The whole of standard input. Room for the largest file the host sends is taken up front
// without being filled, so a whole file usually arrives in one read and is never copied.
class Input {
 public:
  Input() {
    capacity_ = bramble::file_guard::kMaxInspectBytes + 1;
    data_ = static_cast<char*>(std::malloc(capacity_));
    for (;;) {
      if (size_ == capacity_) {
        capacity_ *= 2;
        data_ = static_cast<char*>(std::realloc(data_, capacity_));
      }
      if (data_ == nullptr) std::abort();
      const ssize_t n = ::read(0, data_ + size_, capacity_ - size_);
      if (n <= 0) break;
      size_ += static_cast<std::size_t>(n);
    }
  }
  ~Input() { std::free(data_); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  std::string_view bytes() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::string reply_for(const std::string& check, std::string_view input) {
  using namespace bramble::file_guard;
  if (check == "prepare-image") return images::write_prepared_reply(images::prepare_image(input));
  if (const auto kind = Kind::from_wire(check)) return write_guest_reply(inspect(*kind, input));
  return write_guest_reply(refuse("the file check does not know the check \"" + check + "\""));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string check = argc >= 2 ? argv[1] : "";
  const Input input;
  const std::string reply = reply_for(check, input.bytes());
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
  return 0;
}
