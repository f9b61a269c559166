/*
 * Reads a PDF held in memory into a Document. It first finds the cross-reference sections through
 * the trailing startxref pointer and their Prev links; if that fails, it rebuilds an object table
 * by scanning the file for "n g obj" headers. Loader holds that table and loads each listed
 * object, either by parsing at a byte offset or from a decoded object stream, and caches each
 * result in the Document's object map. It then walks the page tree from the catalog.
 * Document::parse fixes the order of these steps, and Document::decode chains the stream filters
 * and predictors below, each bounded by a byte cap.
 */
#include <algorithm>
#include <set>
#include <unordered_map>

#include "bramble/file_guard/pdf.hpp"
#include "inflate.hpp"
#include "pdf_syntax.hpp"

namespace bramble::file_guard::pdf {

namespace {

// Object and cross-reference streams must be decoded whole before the loader can use them, so they
// get their own cap; 64u << 20 is 64 MiB.
constexpr std::size_t kInternalStreamCap = 64u << 20;  // object and cross-reference streams
// Bounds the distinct section offsets read through Prev and XRefStm together; the 65th distinct
// offset refuses the file.
constexpr int kMaxPrevChain = 64;
// Bounds the recursion of walk_tree; a node deeper than this refuses the file rather than being
// skipped.
constexpr int kMaxTreeDepth = 64;

// Every refusal in this reader shares the first two fields; only the cause text differs.
Error invalid(std::string cause) { return Error{"refused", "Invalid PDF", std::move(cause)}; }

// Drops one line ending, with CRLF counted as one. For example "abc\r\n" becomes "abc", while
// "abc\n\n" keeps one "\n". parse_indirect uses it to keep the end-of-line before "endstream" out
// of the stream data.
std::string_view trim_eol(std::string_view data) {
  if (data.ends_with("\r\n")) {
    data.remove_suffix(2);
  } else if (data.ends_with('\n') || data.ends_with('\r')) {
    data.remove_suffix(1);
  }
  return data;
}

// Filters ------------------------------------------------------------------------------------

Result<std::string> ascii_hex(std::string_view in) {
  // Decodes pairs of hex digits, skipping white space and stopping at '>'. Any other character
  // refuses the stream. No cap is checked here, because the output is at most half the input;
  // decode checks the size afterwards.
  std::string out;
  // Holds the first digit of the pending pair, or -1 when no digit is pending.
  int high = -1;
  for (char c : in) {
    if (c == '>') break;
    if (is_white(c)) continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::unexpected(invalid("bad ASCIIHex data"));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  // An odd last digit is taken as the high nibble of a final byte, so a lone "4" yields 0x40.
  if (high >= 0) out.push_back(static_cast<char>(high << 4));
  return out;
}

// Five base-85 digits ('!' to 'u') make four big-endian bytes, and '~' ends the data. The output
// size is compared with cap after every character, so an oversized stream stops early.
Result<std::string> ascii85(std::string_view in, std::size_t cap) {
  std::string out;
  std::uint32_t group[5];
  int count = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (is_white(c)) continue;
    if (c == '~') break;
    // 'z' stands for four zero bytes only between groups. Inside a group it reaches the range
    // check and is refused, since 'z' lies past 'u'.
    if (c == 'z' && count == 0) {
      out.append(4, '\0');
    } else {
      if (c < '!' || c > 'u') return std::unexpected(invalid("bad ASCII85 data"));
      group[count++] = static_cast<std::uint32_t>(c - '!');
      if (count == 5) {
        std::uint64_t value = 0;
        for (std::uint32_t g : group) value = value * 85 + g;
        // Five digits can reach 85^5 - 1 = 4437053124, which does not fit in 32 bits, so such a
        // group is refused.
        if (value > 0xFFFFFFFFull) return std::unexpected(invalid("bad ASCII85 data"));
        for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
        count = 0;
      }
    }
    if (out.size() > cap) return std::unexpected(invalid("a stream decodes to more than the reader allows"));
  }
  // One leftover digit cannot encode even one byte.
  if (count == 1) return std::unexpected(invalid("bad ASCII85 data"));
  // A partial group of n digits is padded with 'u' (84), and only its n-1 high-order bytes are
  // kept; three digits give two bytes.
  if (count > 1) {
    for (int k = count; k < 5; ++k) group[k] = 84;
    std::uint64_t value = 0;
    for (std::uint32_t g : group) value = value * 85 + g;
    for (int k = 0; k < count - 1; ++k) out.push_back(static_cast<char>((value >> (8 * (3 - k))) & 0xFF));
  }
  return out;
}

// Codes are read most significant bit first and start 9 bits wide. Code 256 resets the table and
// 257 ends the data. After the first code, each code adds one table entry: the previous string
// plus the first byte of the current one, until the table holds 4096 entries.
Result<std::string> lzw(std::string_view in, std::size_t cap, bool early_change) {
  std::string out;
  std::vector<std::string> table;
  // Refills the 258 starting entries: the 256 single bytes, plus empty slots for the clear and end
  // codes so that table indices equal the codes.
  const auto reset = [&] {
    table.clear();
    for (int i = 0; i < 256; ++i) table.emplace_back(1, static_cast<char>(i));
    table.emplace_back();  // 256 clear
    table.emplace_back();  // 257 end
  };
  reset();
  int width = 9;
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::string previous;
  bool have_previous = false;
  // Runs while input bytes remain or enough buffered bits hold another code. Only the low
  // bit_count bits of bits are unread.
  for (std::size_t i = 0; i < in.size() || bit_count >= width;) {
    while (bit_count < width && i < in.size()) {
      bits = (bits << 8) | static_cast<unsigned char>(in[i++]);
      bit_count += 8;
    }
    // Fewer leftover bits than a code width are padding and end the decode.
    if (bit_count < width) break;
    const std::uint32_t code = (bits >> (bit_count - width)) & ((1u << width) - 1);
    bit_count -= width;
    if (code == 256) {
      reset();
      width = 9;
      have_previous = false;
      continue;
    }
    if (code == 257) break;
    std::string entry;
    if (code < table.size()) {
      entry = table[code];
    } else if (code == table.size() && have_previous) {
      entry = previous + previous.front();
    } else {
      return std::unexpected(invalid("bad LZW data"));
    }
    out += entry;
    if (out.size() > cap) return std::unexpected(invalid("a stream decodes to more than the reader allows"));
    // When the table is full, codes keep decoding but add no entries.
    if (have_previous && table.size() < 4096) table.push_back(previous + entry.front());
    previous = std::move(entry);
    have_previous = true;
    // The width follows the next code to be assigned. EarlyChange moves each switch one code
    // earlier: with 511 entries, next is 512 and the width becomes 10, against 512 entries without
    // it. Once the table holds 2048 or more entries the width stays 12.
    const std::size_t next = table.size() + (early_change ? 1 : 0);
    if (next >= 4096) {
      width = 12;
    } else if (next >= 2048) {
      width = 12;
    } else if (next >= 1024) {
      width = 11;
    } else if (next >= 512) {
      width = 10;
    }
  }
  return out;
}

// A length byte of 0 to 127 copies the next length+1 bytes; 129 to 255 repeats the next byte
// 257-length times; 128 ends the data. For example 0xFE 'x' gives "xxx". A literal run cut short
// by the input's end copies only what remains.
Result<std::string> run_length(std::string_view in, std::size_t cap) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const int length = static_cast<unsigned char>(in[i++]);
    if (length == 128) break;
    if (length < 128) {
      const std::size_t n = std::min<std::size_t>(length + 1, in.size() - i);
      out.append(in.substr(i, n));
      i += n;
    } else if (i < in.size()) {
      out.append(static_cast<std::size_t>(257 - length), in[i++]);
    }
    if (out.size() > cap) return std::unexpected(invalid("a stream decodes to more than the reader allows"));
  }
  return out;
}

// PNG and TIFF predictors of /DecodeParms.
Result<std::string> unpredict(std::string data, const Object* parms) {
  // With no parameter dictionary, or with Predictor 1, the data passes through unchanged.
  if (parms == nullptr || !parms->is_dictionary()) return data;
  const auto integer = [&](std::string_view key, std::int64_t fallback) {
    const Object* value = parms->get(key);
    return value != nullptr && value->is(Object::Type::integer) ? value->integer : fallback;
  };
  const std::int64_t predictor = integer("Predictor", 1);
  if (predictor == 1) return data;
  const std::int64_t colors = integer("Colors", 1);
  const std::int64_t bpc = integer("BitsPerComponent", 8);
  const std::int64_t columns = integer("Columns", 1);
  // These bounds keep colors * bpc * columns well inside 64 bits and the row sizes finite.
  if (colors < 1 || colors > 32 || bpc < 1 || bpc > 16 || columns < 1 || columns > (1 << 24)) {
    return std::unexpected(invalid("bad predictor parameters"));
  }
  // Bytes per pixel, at least 1, give the distance to the "left" byte. Three 8-bit colors give 3;
  // one 4-bit color gives 1.
  const std::size_t pixel_bytes = static_cast<std::size_t>(std::max<std::int64_t>(1, (colors * bpc + 7) / 8));
  // For example, 3 colors at 8 bits over 100 columns make rows of 300 bytes.
  const std::size_t row_bytes = static_cast<std::size_t>((colors * bpc * columns + 7) / 8);
  // A row longer than the data cannot be real; refusing it keeps the row buffers small.
  if (row_bytes > data.size() + 1) return std::unexpected(invalid("bad predictor parameters"));
  // The TIFF predictor is undone only for 8-bit components; other depths are returned unchanged.
  // Each byte has the byte one pixel to its left added in place, and a trailing partial row is
  // left as it is.
  if (predictor == 2) {
    if (bpc != 8) return data;
    for (std::size_t row = 0; row + row_bytes <= data.size(); row += row_bytes) {
      for (std::size_t i = pixel_bytes; i < row_bytes; ++i) data[row + i] = static_cast<char>(data[row + i] + data[row + i - pixel_bytes]);
    }
    return data;
  }
  // Any other predictor value is read as PNG: each row starts with a filter-type byte. The
  // previous row starts as all zeros, so the first row's "up" and "up_left" are 0.
  std::string out;
  out.reserve(data.size());
  std::string previous(row_bytes, '\0');
  std::size_t pos = 0;
  while (pos < data.size()) {
    const int filter = static_cast<unsigned char>(data[pos++]);
    // A short final row is padded with zeros, so the output is always a whole number of rows.
    std::string row(data.substr(pos, row_bytes));
    pos += row_bytes;
    row.resize(row_bytes, '\0');
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int left = i >= pixel_bytes ? static_cast<unsigned char>(row[i - pixel_bytes]) : 0;
      const int up = static_cast<unsigned char>(previous[i]);
      const int up_left = i >= pixel_bytes ? static_cast<unsigned char>(previous[i - pixel_bytes]) : 0;
      int value = static_cast<unsigned char>(row[i]);
      switch (filter) {
        case 0: break;
        case 1: value += left; break;
        case 2: value += up; break;
        // The average uses integer division. Every sum wraps modulo 256 when it is stored back as
        // a char.
        case 3: value += (left + up) / 2; break;
        case 4: {
          // Paeth picks whichever of left, up and up_left lies nearest to left+up-up_left,
          // preferring left and then up on ties.
          const int p = left + up - up_left;
          const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
          value += (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : up_left);
          break;
        }
        // An unknown filter-type byte refuses the whole stream, not just that row.
        default: return std::unexpected(invalid("bad PNG predictor row"));
      }
      row[i] = static_cast<char>(value);
    }
    out += row;
    previous = std::move(row);
  }
  return out;
}

}  // namespace

// The loader: cross-reference sections, objects and the page tree ----------------------------

struct XrefEntry {
  // Type 0 marks a free or unusable entry; load returns null for it, but the entry still shadows
  // older sections for that number.
  int type = 0;  // 1: at an offset, 2: inside an object stream
  std::uint64_t offset = 0;   // type 1: byte offset; type 2: object stream number
  std::uint32_t index = 0;    // type 2: index inside the stream
  std::uint16_t generation = 0;
};

// Fills one Document in place during a single parse. The entries_ table comes from read_xref_chain
// or rebuild_xref; load, load_all and build_pages then read objects through it. The parse-work
// budget, the stream cache and the set of objects being loaded last for the Loader's whole life.
class Loader {
 public:
  Loader(Document& document, std::string_view data) : doc_(document), data_(data) {}

  // The last "startxref" must lie within the file's final 2048 bytes, and the integer after it is
  // the first section's offset. The newest trailer is kept whole; older ones only add the keys it
  // lacks.
  Result<void> read_xref_chain() {
    const std::size_t tail = data_.size() > 2048 ? data_.size() - 2048 : 0;
    const auto at = data_.rfind("startxref");
    if (at == std::string_view::npos || at < tail) return std::unexpected(invalid("no startxref"));
    Syntax syntax(data_, at + 9);
    Object offset;
    if (!syntax.read_object(offset) || !offset.is(Object::Type::integer) || offset.integer < 0) {
      return std::unexpected(invalid("bad startxref"));
    }
    // Offsets reached through XRefStm are recorded as well, so reaching the same offset again
    // through Prev counts as a loop.
    std::set<std::uint64_t> visited;
    std::optional<std::uint64_t> next = static_cast<std::uint64_t>(offset.integer);
    bool first = true;
    while (next) {
      if (!visited.insert(*next).second || visited.size() > kMaxPrevChain) {
        return std::unexpected(invalid("the cross-reference sections form a loop"));
      }
      Object trailer;
      // read_section skips numbers already in entries_, and sections are read newest first, so the
      // newest definition of each object wins.
      if (auto section = read_section(*next, trailer); !section) return section;
      if (first) {
        doc_.trailer_ = trailer;
        first = false;
      } else {
        // Keys the newer trailers lack come from the older ones.
        for (std::size_t i = 0; i < trailer.keys.size(); ++i) {
          if (trailer.keys[i] != "Prev" && trailer.keys[i] != "XRefStm" && !doc_.trailer_.has(trailer.keys[i])) {
            doc_.trailer_.keys.push_back(trailer.keys[i]);
            doc_.trailer_.items.push_back(trailer.items[i]);
          }
        }
      }
      // A hybrid file's cross-reference stream comes before its /Prev.
      if (const Object* stm = trailer.get("XRefStm"); stm != nullptr && stm->is(Object::Type::integer) &&
                                                     stm->integer > 0 && visited.insert(stm->integer).second) {
        Object ignored;
        if (auto section = read_section(static_cast<std::uint64_t>(stm->integer), ignored); !section) return section;
      }
      // The chain ends when a trailer has no usable Prev.
      next.reset();
      if (const Object* prev = trailer.get("Prev"); prev != nullptr && prev->is(Object::Type::integer) && prev->integer >= 0) {
        next = static_cast<std::uint64_t>(prev->integer);
      }
    }
    // Removes the chain keys; once the sections are merged they point nowhere meaningful.
    doc_.trailer_.type = Object::Type::dictionary;
    doc_.trailer_.remove("Prev");
    doc_.trailer_.remove("XRefStm");
    return {};
  }

  // Finds every "n g obj" at a line start, the last trailer (or cross-reference stream
  // dictionary) and the members of object streams. Later definitions win, as in an update.
  Result<void> rebuild_xref() {
    // Drops whatever a failed read_xref_chain left behind.
    entries_.clear();
    doc_.trailer_ = Object{};
    std::size_t pos = 0;
    // Each candidate "obj" must be followed by white space, a delimiter or the file's end.
    // "endobj" also fails below, because its "obj" is preceded by a letter, not white space.
    while ((pos = data_.find("obj", pos)) != std::string_view::npos) {
      const std::size_t keyword = pos;
      pos += 3;
      if (pos < data_.size() && !is_white(data_[pos]) && !is_delimiter(data_[pos])) continue;
      // Walk back over "n g " to the start of the line.
      std::size_t at = keyword;
      const auto skip_back = [&](bool digits) {
        const std::size_t end = at;
        while (at > 0 && (digits ? (data_[at - 1] >= '0' && data_[at - 1] <= '9') : is_white(data_[at - 1]))) --at;
        return at != end;
      };
      // Reading backwards, the text must be white space, digits, white space, digits, as in "12 0
      // obj"; at then rests on the object number's first digit.
      if (!skip_back(false) || !skip_back(true) || !skip_back(false) || !skip_back(true)) continue;
      // The number must begin a line or follow white space, so "x12 0 obj" is skipped.
      if (at > 0 && data_[at - 1] != '\n' && data_[at - 1] != '\r' && !is_white(data_[at - 1])) continue;
      Syntax syntax(data_, at);
      Object number, generation;
      // Only numbers 1 to 0xFFFFFFF are accepted, the same ceiling read_section applies.
      if (!syntax.read_object(number) || !number.is(Object::Type::integer) || number.integer <= 0 ||
          number.integer > 0xFFFFFFF || !syntax.read_object(generation) || !generation.is(Object::Type::integer)) {
        continue;
      }
      XrefEntry entry;
      entry.type = 1;
      entry.offset = at;
      entry.generation = static_cast<std::uint16_t>(std::clamp<std::int64_t>(generation.integer, 0, 0xFFFF));
      // Plain assignment, so an object defined again later in the file replaces its earlier copy.
      entries_[static_cast<std::uint32_t>(number.integer)] = entry;
    }
    // The last "trailer" keyword in the file supplies the trailer, if a dictionary follows it.
    if (const auto at = data_.rfind("trailer"); at != std::string_view::npos) {
      Syntax syntax(data_, at + 7);
      Object trailer;
      if (syntax.read_object(trailer) && trailer.is(Object::Type::dictionary)) doc_.trailer_ = std::move(trailer);
    }
    std::vector<std::uint32_t> streams;
    for (const auto& [number, entry] : entries_) {
      Object header;
      // Depth 1 stops a Length given by reference from being loaded here; such a stream runs to
      // its "endstream" instead.
      auto object = parse_indirect(entry.offset, header, 1);
      if (!object || !object->is(Object::Type::stream)) continue;
      const Object* type = object->get("Type");
      // A cross-reference stream's dictionary becomes the trailer only while no trailer with Root
      // exists. entries_ iterates by ascending number, so the lowest-numbered such stream is used.
      if (type != nullptr && type->is_name("XRef") && !doc_.trailer_.has("Root") && object->has("Root")) {
        doc_.trailer_ = *object;
        doc_.trailer_.type = Object::Type::dictionary;
        doc_.trailer_.raw = {};
      }
      if (type != nullptr && type->is_name("ObjStm")) streams.push_back(number);
    }
    // Without a Root no catalog can be found, so the rebuild is refused.
    if (!doc_.trailer_.has("Root")) return std::unexpected(invalid("no trailer"));
    for (std::uint32_t stream : streams) {
      // Members already found as plain "n g obj" objects keep those type 1 entries.
      auto members = from_object_stream_header(stream);
      if (!members) continue;
      for (std::size_t i = 0; i < members->size(); ++i) {
        const std::uint32_t number = (*members)[i];
        if (entries_.contains(number)) continue;
        XrefEntry entry;
        entry.type = 2;
        entry.offset = stream;
        entry.index = static_cast<std::uint32_t>(i);
        entries_[number] = entry;
      }
    }
    doc_.trailer_.remove("Prev");
    doc_.trailer_.remove("XRefStm");
    return {};
  }

  // The object numbers an object stream holds, in order.
  Result<std::vector<std::uint32_t>> from_object_stream_header(std::uint32_t stream_number) {
    // Loads, decodes and caches the stream. The member check for index 0 and number 0 can fail
    // after the cache is filled, which is why only the cache is read next.
    auto first = from_object_stream(stream_number, 0, 0, 0);
    (void)first;  // loads and caches the stream; the first member need not be numbered 0
    const auto cached = streams_.find(stream_number);
    if (cached == streams_.end()) return std::unexpected(invalid("an object stream cannot be read"));
    std::vector<std::uint32_t> numbers;
    for (const auto& [number, offset] : cached->second.offsets) numbers.push_back(number);
    return numbers;
  }

  // Counts every non-free entry; Document::parse compares this with max_objects before loading
  // anything.
  std::size_t listed() const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.type != 0; }));
  }

  // Encrypt may be a direct dictionary or a reference. A reference to a free or missing object
  // counts as not encrypted, while a failed load refuses the file.
  Result<bool> encrypted() {
    const Object* encrypt = doc_.trailer_.get("Encrypt");
    if (encrypt == nullptr) return false;
    if (encrypt->is_dictionary()) return true;
    if (!encrypt->is(Object::Type::reference)) return false;
    auto object = load(encrypt->reference.number, 0);
    if (!object) return std::unexpected(object.error());
    return *object != nullptr && (*object)->is_dictionary();
  }

  // Loads in ascending object number, and the first failure refuses the whole document. Objects
  // already loaded as dependencies come from the cache.
  Result<void> load_all() {
    for (const auto& [number, entry] : entries_) {
      if (entry.type == 0) continue;
      auto object = load(number, 0);
      if (!object) return std::unexpected(object.error());
    }
    return {};
  }

  // A catalog without Pages yields zero pages rather than an error.
  Result<void> build_pages() {
    const Object* root_entry = doc_.trailer_.get("Root");
    const Object* root = root_entry != nullptr ? doc_.resolve(*root_entry) : nullptr;
    if (root == nullptr || !root->is_dictionary()) return std::unexpected(invalid("the document has no catalog"));
    const Object* pages = root->get("Pages");
    if (pages == nullptr) return {};
    std::set<ObjectId> visited;
    return walk_tree(*pages, visited, 0);
  }

 private:
  // Each node must be an indirect reference, and the set of ids refuses any node met twice,
  // whether by a loop or by sharing. A node typed Pages, or untyped but with Kids, is an inner
  // node. A node typed Page, or untyped without Kids, is a page; other types are ignored.
  Result<void> walk_tree(const Object& node_ref, std::set<ObjectId>& visited, int depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(invalid("the page tree is too deep"));
    if (!node_ref.is(Object::Type::reference)) return std::unexpected(invalid("a page tree node is not an indirect object"));
    if (!visited.insert(node_ref.reference).second) return std::unexpected(invalid("the page tree has a loop"));
    const Object* node = doc_.get(node_ref.reference);
    // A reference to a missing or non-dictionary object is skipped without error.
    if (node == nullptr || !node->is_dictionary()) return {};
    const Object* type = node->get("Type");
    const Object* kids_entry = node->get("Kids");
    const Object* kids = kids_entry != nullptr ? doc_.resolve(*kids_entry) : nullptr;
    if ((type != nullptr && type->is_name("Pages")) || (type == nullptr && kids != nullptr)) {
      if (kids == nullptr || !kids->is(Object::Type::array)) return {};
      for (const Object& kid : kids->items) {
        if (auto walked = walk_tree(kid, visited, depth + 1); !walked) return walked;
        // One past the limit is enough to refuse; stop reading the tree there.
        if (doc_.pages_.size() > kMaxPdfPages) return {};
      }
      return {};
    }
    // An untyped node reaches this line only without Kids, so it is counted as a page.
    if (type == nullptr || type->is_name("Page")) doc_.pages_.push_back(node_ref.reference);
    return {};
  }

  // A classic table is "xref", then subsections of start and count, with one "offset generation
  // n|f" triple per object, ending at "trailer". Anything else at the offset must be an XRef
  // stream object.
  Result<void> read_section(std::uint64_t offset, Object& trailer) {
    if (offset >= data_.size()) return std::unexpected(invalid("a cross-reference offset lies past the end"));
    Syntax syntax(data_, offset);
    if (syntax.peek_word() == "xref") {
      syntax.read_word();
      for (;;) {
        const std::string_view word = syntax.peek_word();
        if (word == "trailer") {
          syntax.read_word();
          if (!syntax.read_object(trailer) || !trailer.is(Object::Type::dictionary)) {
            return std::unexpected(invalid("bad trailer"));
          }
          return {};
        }
        Object start, count;
        // start + count may not exceed 0xFFFFFFF, the same object-number ceiling the rebuild uses.
        if (!syntax.read_object(start) || !syntax.read_object(count) || !start.is(Object::Type::integer) ||
            !count.is(Object::Type::integer) || start.integer < 0 || count.integer < 0 ||
            start.integer + count.integer > 0xFFFFFFF) {
          return std::unexpected(invalid("bad cross-reference table"));
        }
        for (std::int64_t i = 0; i < count.integer; ++i) {
          Object entry_offset, generation;
          if (!syntax.read_object(entry_offset) || !syntax.read_object(generation) ||
              !entry_offset.is(Object::Type::integer) || !generation.is(Object::Type::integer)) {
            return std::unexpected(invalid("bad cross-reference entry"));
          }
          const std::string_view mark = syntax.read_word();
          if (mark != "n" && mark != "f") return std::unexpected(invalid("bad cross-reference entry"));
          const auto number = static_cast<std::uint32_t>(start.integer + i);
          if (entries_.contains(number)) continue;  // a newer section already said
          XrefEntry entry;
          // Free entries, and in-use entries at offset 0, are stored as type 0.
          if (mark == "n" && entry_offset.integer > 0) {
            entry.type = 1;
            entry.offset = static_cast<std::uint64_t>(entry_offset.integer);
            entry.generation = static_cast<std::uint16_t>(std::clamp<std::int64_t>(generation.integer, 0, 0xFFFF));
          }
          entries_[number] = entry;
        }
      }
    }
    // A cross-reference stream.
    Object header;
    // Depth 0 lets a referenced Length be loaded, but only through the entries read so far;
    // otherwise the stream runs to "endstream".
    auto stream = parse_indirect(offset, header);
    if (!stream) return std::unexpected(stream.error());
    const Object& xref = *stream;
    if (!xref.is(Object::Type::stream) || !xref.get("Type") || !xref.get("Type")->is_name("XRef")) {
      return std::unexpected(invalid("no cross-reference table at the offset startxref gives"));
    }
    // The stream dictionary doubles as the trailer, without its raw data.
    trailer = xref;
    trailer.type = Object::Type::dictionary;
    trailer.raw = {};
    auto decoded = doc_.decode(xref, kInternalStreamCap);
    if (!decoded) return std::unexpected(decoded.error());
    const Object* widths = xref.get("W");
    if (widths == nullptr || !widths->is(Object::Type::array) || widths->items.size() != 3) {
      return std::unexpected(invalid("bad cross-reference stream widths"));
    }
    // W gives the byte widths of the type, second and third fields, each 0 to 8.
    int w[3];
    for (int i = 0; i < 3; ++i) {
      if (!widths->items[i].is(Object::Type::integer) || widths->items[i].integer < 0 || widths->items[i].integer > 8) {
        return std::unexpected(invalid("bad cross-reference stream widths"));
      }
      w[i] = static_cast<int>(widths->items[i].integer);
    }
    // For example, W [1 2 1] makes each entry 4 bytes.
    const std::size_t row = static_cast<std::size_t>(w[0] + w[1] + w[2]);
    if (row == 0) return std::unexpected(invalid("bad cross-reference stream widths"));
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    // Index holds start/count pairs, and an odd trailing element is ignored. Without Index, the
    // stream covers numbers 0 up to Size-1.
    if (const Object* index = xref.get("Index"); index != nullptr && index->is(Object::Type::array)) {
      for (std::size_t i = 0; i + 1 < index->items.size(); i += 2) {
        ranges.emplace_back(index->items[i].integer, index->items[i + 1].integer);
      }
    } else {
      const Object* size = xref.get("Size");
      ranges.emplace_back(0, size != nullptr && size->is(Object::Type::integer) ? size->integer : 0);
    }
    std::size_t pos = 0;
    // Reads width bytes big-endian. A width of 0 gives the fallback, so the type defaults to 1.
    // With W [1 2 1], the row 01 00 2A 00 means type 1, offset 42, generation 0.
    const auto field = [&](int width, std::uint64_t fallback) {
      if (width == 0) return fallback;
      std::uint64_t value = 0;
      for (int k = 0; k < width; ++k) value = (value << 8) | static_cast<unsigned char>((*decoded)[pos++]);
      return value;
    };
    for (const auto& [start, count] : ranges) {
      if (start < 0 || count < 0 || start + count > 0xFFFFFFF) return std::unexpected(invalid("bad cross-reference stream index"));
      for (std::int64_t i = 0; i < count; ++i) {
        // Checking a whole row before reading any field keeps all three fields inside the decoded
        // data.
        if (pos + row > decoded->size()) return std::unexpected(invalid("the cross-reference stream is short"));
        const std::uint64_t type = field(w[0], 1);
        const std::uint64_t second = field(w[1], 0);
        const std::uint64_t third = field(w[2], 0);
        const auto number = static_cast<std::uint32_t>(start + i);
        if (entries_.contains(number)) continue;
        XrefEntry entry;
        // Type 0 and unknown types leave the entry free.
        if (type == 1) {
          entry.type = 1;
          entry.offset = second;
          entry.generation = static_cast<std::uint16_t>(std::min<std::uint64_t>(third, 0xFFFF));
        } else if (type == 2) {
          entry.type = 2;
          entry.offset = second;
          entry.index = static_cast<std::uint32_t>(std::min<std::uint64_t>(third, 0xFFFFFFFF));
        }
        entries_[number] = entry;
      }
    }
    return {};
  }

  // Parses "n g obj ... endobj" at `offset`; `id` receives n and g.
  Result<Object> parse_indirect(std::uint64_t offset, Object& id_out, int depth = 0) {
    if (offset >= data_.size()) return std::unexpected(invalid("an object offset lies past the end"));
    // Spending zero only checks whether the budget is already exhausted.
    if (auto spent = spend(0); !spent) return std::unexpected(spent.error());
    Syntax syntax(data_, offset);
    Object number, generation;
    if (!syntax.read_object(number) || !number.is(Object::Type::integer) || !syntax.read_object(generation) ||
        !generation.is(Object::Type::integer) || syntax.read_word() != "obj") {
      return std::unexpected(invalid("no object at offset " + std::to_string(offset)));
    }
    // The header numbers are stored as read; load compares the number with the one it asked for.
    id_out.reference = {static_cast<std::uint32_t>(number.integer), static_cast<std::uint16_t>(generation.integer)};
    Object value;
    if (!syntax.read_object(value)) return std::unexpected(invalid("a malformed object at offset " + std::to_string(offset)));
    if (auto spent = spend(syntax.pos() - offset); !spent) return std::unexpected(spent.error());
    if (value.is(Object::Type::dictionary) && syntax.peek_word() == "stream") {
      syntax.read_word();
      std::size_t start = syntax.pos();
      // One end-of-line after "stream" is skipped, whether CR, LF or CRLF.
      if (start < data_.size() && data_[start] == '\r') ++start;
      if (start < data_.size() && data_[start] == '\n') ++start;
      std::optional<std::size_t> length;
      if (const Object* declared = value.get("Length")) {
        if (declared->is(Object::Type::integer)) {
          length = static_cast<std::size_t>(std::max<std::int64_t>(declared->integer, 0));
        } else if (declared->is(Object::Type::reference) && depth == 0) {
          auto resolved = load(declared->reference.number, depth + 1);
          if (resolved && *resolved && (*resolved)->is(Object::Type::integer) && (*resolved)->integer >= 0) {
            length = static_cast<std::size_t>((*resolved)->integer);
          }
        }
      }
      std::size_t end = std::string_view::npos;
      // The declared Length is used only when the next word at its end is "endstream".
      if (length && *length <= data_.size() - start) {
        Syntax after(data_, start + *length);
        if (after.peek_word() == "endstream") end = start + *length;
      }
      if (end == std::string_view::npos) {
        // The declared length is missing or wrong: the data runs to "endstream".
        const std::size_t found = next_endstream(start);
        if (found == std::string_view::npos) return std::unexpected(invalid("a stream has no end"));
        // For example, data "abc\r\nendstream" finds endstream 5 bytes on, and trimming the line
        // ending leaves a length of 3.
        end = start + trim_eol(data_.substr(start, found - start)).size();
      }
      value.type = Object::Type::stream;
      value.raw = data_.substr(start, end - start);
    }
    return value;
  }

 public:
  // The object numbered `number`, loading it on first use; null for a free or missing one.
  Result<const Object*> load(std::uint32_t number, int depth) {
    // Object number not listed, or listed as free: null, not an error.
    const auto entry = entries_.find(number);
    if (entry == entries_.end() || entry->second.type == 0) return nullptr;
    // Object-stream members are keyed with generation 0; plain objects with the table's
    // generation.
    const ObjectId id{number, entry->second.type == 1 ? entry->second.generation : std::uint16_t{0}};
    if (auto it = doc_.objects_.find(id); it != doc_.objects_.end()) return &it->second;
    // A number already being loaded further up the call stack, or a chain of more than four nested
    // loads through Length references and object streams, is refused as a loop.
    if (depth > 4 || loading_.contains(number)) return std::unexpected(invalid("objects refer to each other in a loop"));
    loading_.insert(number);
    // Both branches below overwrite this placeholder.
    Result<Object> object = std::unexpected(invalid(""));
    if (entry->second.type == 1) {
      Object header;
      object = parse_indirect(entry->second.offset, header, depth);
      if (object && header.reference.number != number) {
        object = std::unexpected(invalid("the cross-reference table points at the wrong object"));
      }
    } else {
      object = from_object_stream(static_cast<std::uint32_t>(entry->second.offset), entry->second.index, number, depth);
    }
    // Cleared on success and failure alike, before the result is examined.
    loading_.erase(number);
    if (!object) return std::unexpected(object.error());
    return &doc_.objects_.insert_or_assign(id, std::move(*object)).first->second;
  }

 private:
  // The first use of a stream loads it, decodes it, reads its N pairs of "number offset" and
  // caches them; later members reuse the cache. The member at index must carry the expected
  // number.
  Result<Object> from_object_stream(std::uint32_t stream_number, std::uint32_t index, std::uint32_t number, int depth) {
    auto cached = streams_.find(stream_number);
    if (cached == streams_.end()) {
      auto stream = load(stream_number, depth + 1);
      if (!stream) return std::unexpected(stream.error());
      if (*stream == nullptr || !(*stream)->is(Object::Type::stream)) {
        return std::unexpected(invalid("an object stream is missing"));
      }
      auto decoded = doc_.decode(**stream, kInternalStreamCap);
      if (!decoded) return std::unexpected(decoded.error());
      const Object* count = (*stream)->get("N");
      const Object* first = (*stream)->get("First");
      // N is limited to 1,000,000 pairs, and First must lie within the decoded data.
      if (count == nullptr || first == nullptr || !count->is(Object::Type::integer) || !first->is(Object::Type::integer) ||
          count->integer < 0 || count->integer > 1'000'000 || first->integer < 0 ||
          static_cast<std::uint64_t>(first->integer) > decoded->size()) {
        return std::unexpected(invalid("bad object stream header"));
      }
      ObjectStream parsed;
      parsed.data = std::move(*decoded);
      parsed.first = static_cast<std::size_t>(first->integer);
      Syntax header(parsed.data);
      for (std::int64_t i = 0; i < count->integer; ++i) {
        Object n, off;
        if (!header.read_object(n) || !header.read_object(off) || !n.is(Object::Type::integer) ||
            !off.is(Object::Type::integer) || off.integer < 0) {
          return std::unexpected(invalid("bad object stream header"));
        }
        parsed.offsets.emplace_back(static_cast<std::uint32_t>(n.integer), static_cast<std::size_t>(off.integer));
      }
      cached = streams_.emplace(stream_number, std::move(parsed)).first;
    }
    const ObjectStream& stream = cached->second;
    if (index >= stream.offsets.size() || stream.offsets[index].first != number) {
      return std::unexpected(invalid("an object is not where its object stream says"));
    }
    // Member offsets count from First, so First 20 with offset 15 reads at byte 35.
    const std::size_t at = stream.first + stream.offsets[index].second;
    if (at > stream.data.size()) return std::unexpected(invalid("bad object stream offset"));
    Syntax syntax(stream.data, at);
    Object value;
    if (!syntax.read_object(value)) return std::unexpected(invalid("a malformed object in an object stream"));
    if (auto spent = spend(syntax.pos() - at); !spent) return std::unexpected(spent.error());
    return value;
  }

  // A decoded object stream: its bytes, the First offset, and the number and relative offset of
  // each member in header order.
  struct ObjectStream {
    std::string data;
    std::size_t first = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> offsets;
  };

  Document& doc_;
  std::string_view data_;
  // Ordered by object number, which fixes the order of load_all and of the rebuild's stream scan.
  std::map<std::uint32_t, XrefEntry> entries_;
  // Decoded object streams, keyed by the stream's own object number.
  std::unordered_map<std::uint32_t, ObjectStream> streams_;
  // Numbers currently inside load, used to detect objects that refer to each other in a loop.
  std::set<std::uint32_t> loading_;

  // Objects may overlap (offsets pointing into one another), so the bytes read while parsing
  // are counted and bounded by a few times the file's size.
  Result<void> spend(std::size_t bytes) {
    // The budget is four times the file size plus 16 MiB; a 1 MiB file allows 20 MiB of parsing.
    work_ += bytes;
    if (work_ > 4 * static_cast<std::uint64_t>(data_.size()) + (16u << 20)) {
      return std::unexpected(invalid("the file's objects overlap too much to be read"));
    }
    return {};
  }
  // Accumulates over every parse this Loader performs, including any rebuild.
  std::uint64_t work_ = 0;

  // The first "endstream" at or after `from`, from one scan of the file kept for every lookup.
  std::size_t next_endstream(std::size_t from) {
    // The first call scans the whole file once. find runs forward, so the offsets come out sorted
    // and lower_bound can search them.
    if (!endstreams_) {
      endstreams_.emplace();
      for (std::size_t at = data_.find("endstream"); at != std::string_view::npos; at = data_.find("endstream", at + 9)) {
        endstreams_->push_back(at);
      }
    }
    const auto it = std::lower_bound(endstreams_->begin(), endstreams_->end(), from);
    return it == endstreams_->end() ? std::string_view::npos : *it;
  }
  std::optional<std::vector<std::size_t>> endstreams_;
};

// Copies the input into a shared string so that Loader's views and the objects' raw data stay
// valid for the Document's life. A "%PDF-" header elsewhere in the first 1024 bytes is accepted.
Result<Document> Document::parse(std::string_view bytes, std::size_t max_objects) {
  Document document;
  document.bytes_ = std::make_shared<const std::string>(bytes);
  const std::string_view data = *document.bytes_;
  if (!data.starts_with("%PDF-")) {
    const auto header = data.substr(0, 1024).find("%PDF-");
    if (header == std::string_view::npos) return std::unexpected(invalid("no PDF header"));
  }
  Loader loader(document, data);
  if (auto chain = loader.read_xref_chain(); !chain) {
    // A damaged or misplaced cross-reference section: the objects are found by scanning.
    if (auto rebuilt = loader.rebuild_xref(); !rebuilt) return std::unexpected(chain.error());
  }
  auto encrypted = loader.encrypted();
  if (!encrypted) return std::unexpected(encrypted.error());
  // An encrypted document returns before any object is loaded, so it has no pages.
  if (*encrypted) {
    document.encrypted_ = true;
    return document;
  }
  document.listed_ = loader.listed();
  // Too many listed objects returns an unloaded document; listed_ lets the caller refuse it.
  if (document.listed_ > max_objects) return document;
  if (auto all = loader.load_all(); !all) return std::unexpected(all.error());
  if (auto pages = loader.build_pages(); !pages) return std::unexpected(pages.error());
  return document;
}

// Looks for the exact id first. Failing that, it takes the lowest stored generation with that
// number, so a request for 12 3 finds a stored 12 0.
const Object* Document::get(ObjectId id) const {
  const auto it = objects_.find(id);
  if (it != objects_.end()) return &it->second;
  // A reference with a stale generation still names the object of that number.
  const auto near = objects_.lower_bound(ObjectId{id.number, 0});
  return near != objects_.end() && near->first.number == id.number ? &near->second : nullptr;
}

// Returns a non-reference unchanged; a reference may resolve to null.
const Object* Document::resolve(const Object& object) const {
  if (!object.is(Object::Type::reference)) return &object;
  return get(object.reference);
}

// Applies the filters in order. A single name takes DecodeParms whole; an array takes its
// parameters by position, with null for missing ones. The size is checked against cap after every
// filter.
Result<std::string> Document::decode(const Object& stream, std::size_t cap) const {
  std::string data(stream.raw);
  const Object* filter = stream.get("Filter");
  if (filter != nullptr) filter = resolve(*filter);
  const Object* parms = stream.get("DecodeParms");
  if (parms != nullptr) parms = resolve(*parms);
  std::vector<const Object*> filters, parameters;
  if (filter != nullptr && filter->is(Object::Type::name)) {
    filters.push_back(filter);
    parameters.push_back(parms);
  } else if (filter != nullptr && filter->is(Object::Type::array)) {
    for (std::size_t i = 0; i < filter->items.size(); ++i) {
      filters.push_back(resolve(filter->items[i]));
      const Object* p = nullptr;
      if (parms != nullptr && parms->is(Object::Type::array) && i < parms->items.size()) p = resolve(parms->items[i]);
      parameters.push_back(p);
    }
  }
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (filters[i] == nullptr || !filters[i]->is(Object::Type::name)) return std::unexpected(invalid("a bad stream filter"));
    const std::string& name = filters[i]->text;
    // Any name not matched below, such as an image codec, leaves this refusal in place.
    Result<std::string> next = std::unexpected(invalid("the stream filter " + name + " is not supported"));
    if (name == "FlateDecode" || name == "Fl") {
      std::string out;
      const auto status = inflate_zlib(data, cap, out);
      if (status == InflateStatus::over_cap) return std::unexpected(invalid("a stream decodes to more than the reader allows"));
      // Damaged endings are common; what decoded before the damage is kept.
      if (status == InflateStatus::corrupt && out.empty()) return std::unexpected(invalid("a damaged Flate stream"));
      // The predictor is applied after Flate and LZW only.
      next = unpredict(std::move(out), parameters[i]);
    } else if (name == "ASCIIHexDecode" || name == "AHx") {
      next = ascii_hex(data);
    } else if (name == "ASCII85Decode" || name == "A85") {
      next = ascii85(data, cap);
    } else if (name == "LZWDecode" || name == "LZW") {
      const Object* early = parameters[i] != nullptr ? parameters[i]->get("EarlyChange") : nullptr;
      // EarlyChange is on unless given as the integer 0.
      auto out = lzw(data, cap, early == nullptr || !early->is(Object::Type::integer) || early->integer != 0);
      next = out ? unpredict(std::move(*out), parameters[i]) : std::move(out);
    } else if (name == "RunLengthDecode" || name == "RL") {
      next = run_length(data, cap);
    }
    if (!next) return next;
    data = std::move(*next);
    // Catches filters that check no cap themselves, such as ASCIIHex.
    if (data.size() > cap) return std::unexpected(invalid("a stream decodes to more than the reader allows"));
  }
  return data;
}

}  // namespace bramble::file_guard::pdf
