/*
 * Decodes raw DEFLATE streams into a caller's string under a byte cap, accepts zlib-wrapped input
 * by checking and skipping its two-byte header, and computes CRC-32. Inflater reads input
 * least-significant bit first through a 64-bit buffer. run walks the block headers and hands each
 * block to stored, fixed or dynamic; the two Huffman block kinds meet in codes, which turns
 * literal/length and distance symbols into output. build turns a list of code lengths into a
 * Huffman table: a 10-bit lookup for short codes and a canonical walk for longer ones, both used
 * by decode. Any error ends decoding at once and leaves whatever was already appended.
 */
#include "inflate.hpp"

#include <array>
#include <cstring>

namespace bramble::file_guard {
namespace {

// DEFLATE codes are at most 15 bits long. Codes of up to kFastBits bits resolve with one table
// lookup; longer ones fall to the bit-by-bit walk in decode.
constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;

// A canonical Huffman code: a direct table for codes up to kFastBits long, and the counts
// and sorted symbols for the rare longer codes.
struct Huffman {
  // Fast entry: symbol << 4 | length, or 0 when the code is longer than kFastBits.
  std::array<std::uint16_t, 1u << kFastBits> fast{};
  // count[len] is how many symbols have a code of length len. build forces count[0] to 0, so
  // symbols with length 0 take no code.
  std::array<std::uint16_t, kMaxBits + 1> count{};
  // Symbols sorted by code length and, within a length, by symbol value, which is canonical code
  // order. 320 entries cover the 288 literal/length symbols.
  std::array<std::uint16_t, 320> symbol{};
};

// Reverses the low `length` bits, because Huffman codes are defined most-significant bit first
// while the stream is read from the low bit. For example, code 0b110 with length 3 gives 0b011.
std::uint32_t reverse_bits(std::uint32_t code, int length) {
  std::uint32_t out = 0;
  for (int i = 0; i < length; ++i) {
    out = (out << 1) | (code & 1);
    code >>= 1;
  }
  return out;
}

// Builds the code from the lengths; false for an over-subscribed set. An incomplete set is
// allowed (a single distance code is legal) and fails only when a missing code is read.
bool build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.fast.fill(0);
  h.count.fill(0);
  // count is indexed by length, so every length must be at most kMaxBits.
  for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
  h.count[0] = 0;
  // Kraft check: left is the number of still-unused codes at each length, doubled per length and
  // reduced by the codes taken. Lengths {1,1,1} give 2 - 3 = -1 at length 1, so build fails. A
  // lone length-1 code leaves left = 1 and is accepted.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  // offsets[len] is where the first symbol of length len goes in symbol. With one code of length 2
  // and two of length 3, offsets[2] = 0 and offsets[3] = 1.
  std::array<std::uint16_t, kMaxBits + 2> offsets{};
  for (int len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + h.count[len];
  for (int i = 0; i < n; ++i) {
    if (lengths[i] != 0) h.symbol[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
  }
  // Canonical codes, filled into the fast table bit-reversed (DEFLATE sends codes MSB first).
  std::uint32_t code = 0;
  // index walks symbol in the order it was filled, so the k-th code of a length pairs with the
  // k-th symbol of that length.
  std::size_t index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    for (int k = 0; k < h.count[len]; ++k, ++index, ++code) {
      // Longer codes still advance code and index, so the codes after them stay canonical. They
      // get no fast entry and are found by the slow path.
      if (len > kFastBits) continue;
      // The length is at least 1, so an entry is never 0 and 0 can mark an empty slot.
      const std::uint16_t entry = static_cast<std::uint16_t>((h.symbol[index] << 4) | len);
      // Every table index whose low len bits equal the reversed code maps to this entry, whatever
      // the following bits are. A 3-bit code fills every 8th slot, 128 in all.
      for (std::uint32_t fill = reverse_bits(code, len); fill < (1u << kFastBits); fill += 1u << len) {
        h.fast[fill] = entry;
      }
    }
    // At the next length the next canonical code is the current one shifted left.
    code <<= 1;
  }
  return true;
}

// Decodes one DEFLATE stream into out_; each instance is used once through run.
class Inflater {
 public:
  // base_ records out's length on entry, so the cap counts only the bytes this run appends.
  Inflater(std::string_view in, std::size_t cap, std::string& out)
      : in_(reinterpret_cast<const std::uint8_t*>(in.data())), size_(in.size()), out_(out),
        base_(out.size()), cap_(cap) {}

  // Each block starts with a final-block bit and a two-bit type; type 3 leaves status at corrupt.
  // Decoding stops after the block marked last, so trailing input is never read.
  InflateStatus run() {
    bool last = false;
    while (!last) {
      if (!need(3)) return InflateStatus::corrupt;
      last = take(1) != 0;
      const std::uint32_t type = take(2);
      InflateStatus status = InflateStatus::corrupt;
      if (type == 0) {
        status = stored();
      } else if (type == 1) {
        status = fixed();
      } else if (type == 2) {
        status = dynamic();
      }
      if (status != InflateStatus::ok) return status;
    }
    return InflateStatus::ok;
  }

 private:
  // Makes sure at least `n` (<= 32) bits are buffered; false at the end of the input.
  bool need(int n) {
    while (bit_count_ < n) {
      if (pos_ >= size_) return false;
      // Each byte enters above the bits already buffered, so take always reads the oldest bits
      // from the low end.
      bits_ |= static_cast<std::uint64_t>(in_[pos_++]) << bit_count_;
      bit_count_ += 8;
    }
    return true;
  }
  // Buffers as many bits as are available, up to 56.
  void refill() {
    // Stopping at 48 keeps the shift within 64 bits: at most 48 + 8 = 56 bits are buffered.
    while (bit_count_ <= 48 && pos_ < size_) {
      bits_ |= static_cast<std::uint64_t>(in_[pos_++]) << bit_count_;
      bit_count_ += 8;
    }
  }
  // Precondition: at least n bits are buffered, which callers secure with need. take(0) returns 0.
  std::uint32_t take(int n) {
    const std::uint32_t value = static_cast<std::uint32_t>(bits_ & ((1ull << n) - 1));
    bits_ >>= n;
    bit_count_ -= n;
    return value;
  }

  // Decodes one symbol; -1 for a code that is not in the table or runs past the input.
  int decode(const Huffman& h) {
    // Refilling lets the lookup see a whole code when the input has one. Near the end fewer bits
    // may remain; the length checks below catch that.
    if (bit_count_ < kMaxBits) refill();
    // Bits past the end of the input read as zero here, so the length test that follows rejects a
    // match that would use them.
    const std::uint16_t entry = h.fast[bits_ & ((1u << kFastBits) - 1)];
    if (entry != 0) {
      const int length = entry & 15;
      if (length > bit_count_) return -1;
      bits_ >>= length;
      bit_count_ -= length;
      return entry >> 4;
    }
    // Slow path: walk the canonical code one bit at a time.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      if (len > bit_count_) return -1;
      code |= static_cast<int>((bits_ >> (len - 1)) & 1);
      const int count = h.count[len];
      // code < first + count means the code falls within this length's range, so its symbol sits
      // code - first places into that length's group.
      if (code - count < first) {
        bits_ >>= len;
        bit_count_ -= len;
        return h.symbol[index + (code - first)];
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }

  // Bytes appended by this run, compared against cap_.
  std::size_t produced() const { return out_.size() - base_; }

  // A stored block holds, after realigning to a byte, a 16-bit length and its ones' complement,
  // then that many literal bytes copied straight to the output.
  InflateStatus stored() {
    // Drop the bits up to the byte boundary, then hand back whole buffered bytes.
    take(bit_count_ & 7);
    // refill may have read whole bytes beyond the block boundary. pos_ is rewound by one for each,
    // so the length field is read directly from the input.
    while (bit_count_ >= 8) {
      --pos_;
      bits_ = 0;
      bit_count_ -= 8;
    }
    bits_ = 0;
    bit_count_ = 0;
    // pos_ never passes size_, so this remaining count cannot wrap.
    if (size_ - pos_ < 4) return InflateStatus::corrupt;
    const std::uint32_t len = in_[pos_] | (in_[pos_ + 1] << 8);
    const std::uint32_t nlen = in_[pos_ + 2] | (in_[pos_ + 3] << 8);
    pos_ += 4;
    // NLEN must be the ones' complement of LEN; for example, LEN 5 needs NLEN 0xFFFA.
    if ((len ^ 0xFFFFu) != nlen) return InflateStatus::corrupt;
    if (size_ - pos_ < len) return InflateStatus::corrupt;
    // A block that would pass the cap is refused whole, before any of it is appended.
    if (produced() + len > cap_) return InflateStatus::over_cap;
    out_.append(reinterpret_cast<const char*>(in_ + pos_), len);
    pos_ += len;
    return InflateStatus::ok;
  }

  InflateStatus fixed() {
    // Built once on first use and shared by all later calls. The lengths follow DEFLATE's fixed
    // code: 288 literal/length symbols and 30 distance symbols of 5 bits.
    static const auto tables = [] {
      std::pair<Huffman, Huffman> t;
      std::uint8_t lengths[320];
      int i = 0;
      for (; i < 144; ++i) lengths[i] = 8;
      for (; i < 256; ++i) lengths[i] = 9;
      for (; i < 280; ++i) lengths[i] = 7;
      for (; i < 288; ++i) lengths[i] = 8;
      build(t.first, lengths, 288);
      for (i = 0; i < 30; ++i) lengths[i] = 5;
      build(t.second, lengths, 30);
      return t;
    }();
    return codes(tables.first, tables.second);
  }

  InflateStatus dynamic() {
    // 14 bits: 5 for the literal/length count, 5 for the distance count and 4 for the code-length
    // code count.
    if (!need(14)) return InflateStatus::corrupt;
    const int nlen = static_cast<int>(take(5)) + 257;
    const int ndist = static_cast<int>(take(5)) + 1;
    const int ncode = static_cast<int>(take(4)) + 4;
    // A 5-bit field of 31 gives 288 literal/length codes, more than the 286 DEFLATE allows, so it
    // is refused.
    if (nlen > 286 || ndist > 30) return InflateStatus::corrupt;
    // Code-length code lengths arrive in this fixed order. Entries past ncode stay 0.
    static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) {
      if (!need(3)) return InflateStatus::corrupt;
      lengths[order[i]] = static_cast<std::uint8_t>(take(3));
    }
    Huffman lencode;
    if (!build(lencode, lengths, 19)) return InflateStatus::corrupt;
    // The same buffer now receives the literal/length lengths followed directly by the distance
    // lengths. The two builds below split them at nlen.
    std::memset(lengths, 0, sizeof lengths);
    int index = 0;
    while (index < nlen + ndist) {
      const int symbol = decode(lencode);
      if (symbol < 0) return InflateStatus::corrupt;
      if (symbol < 16) {
        lengths[index++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t value = 0;
      int repeat = 0;
      // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
      // 138 zeros. value stays 0 for the last two.
      if (symbol == 16) {
        if (index == 0 || !need(2)) return InflateStatus::corrupt;
        value = lengths[index - 1];
        repeat = 3 + static_cast<int>(take(2));
      } else if (symbol == 17) {
        if (!need(3)) return InflateStatus::corrupt;
        repeat = 3 + static_cast<int>(take(3));
      } else {
        if (!need(7)) return InflateStatus::corrupt;
        repeat = 11 + static_cast<int>(take(7));
      }
      // A run may cross from the literal/length lengths into the distance lengths, but not past
      // their end.
      if (index + repeat > nlen + ndist) return InflateStatus::corrupt;
      while (repeat-- > 0) lengths[index++] = value;
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) return InflateStatus::corrupt;
    Huffman litlen, dist;
    if (!build(litlen, lengths, nlen)) return InflateStatus::corrupt;
    if (!build(dist, lengths + nlen, ndist)) return InflateStatus::corrupt;
    return codes(litlen, dist);
  }

  // Decodes symbols until end-of-block 256. Below 256 a symbol is a literal byte; above it, it is
  // a length symbol followed by a distance symbol, each adding extra bits to a base. Example:
  // symbol 266 gives li 9, base 13 plus one extra bit, so a length of 13 or 14.
  InflateStatus codes(const Huffman& litlen, const Huffman& dist) {
    static constexpr std::uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                    33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr std::uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      const int symbol = decode(litlen);
      if (symbol < 0) return InflateStatus::corrupt;
      if (symbol < 256) {
        if (produced() >= cap_) return InflateStatus::over_cap;
        out_.push_back(static_cast<char>(symbol));
        continue;
      }
      if (symbol == 256) return InflateStatus::ok;
      const int li = symbol - 257;
      // Symbols 286 and 287 exist in the fixed code but have no length entry.
      if (li >= 29) return InflateStatus::corrupt;
      if (!need(len_extra[li])) return InflateStatus::corrupt;
      const std::size_t length = len_base[li] + take(len_extra[li]);
      const int ds = decode(dist);
      if (ds < 0 || ds >= 30) return InflateStatus::corrupt;
      if (!need(dist_extra[ds])) return InflateStatus::corrupt;
      const std::size_t distance = dist_base[ds] + take(dist_extra[ds]);
      // A distance may reach back only into bytes this run produced, not into what out held
      // before.
      if (distance > produced()) return InflateStatus::corrupt;
      if (produced() + length > cap_) return InflateStatus::over_cap;
      std::size_t from = out_.size() - distance;
      // When source and destination do not overlap, a single append copies the match. Otherwise
      // the byte-by-byte copy reads bytes it has just written, so distance 1, length 4 after "a"
      // appends "aaaa".
      if (distance >= length) {
        out_.append(out_, from, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) out_.push_back(out_[from + i]);
      }
    }
  }

  const std::uint8_t* in_;
  std::size_t size_;
  // pos_ is the next unread input byte. bits_ holds bit_count_ buffered, unconsumed bits in its
  // low end.
  std::size_t pos_ = 0;
  std::uint64_t bits_ = 0;
  int bit_count_ = 0;
  // out_ refers to the caller's string; the Inflater must not outlive it.
  std::string& out_;
  std::size_t base_;
  std::size_t cap_;
};

}  // namespace

InflateStatus inflate_raw(std::string_view input, std::size_t cap, std::string& out) {
  return Inflater(input, cap, out).run();
}

InflateStatus inflate_zlib(std::string_view input, std::size_t cap, std::string& out) {
  if (input.size() < 2) return InflateStatus::corrupt;
  const auto cmf = static_cast<std::uint8_t>(input[0]);
  const auto flg = static_cast<std::uint8_t>(input[1]);
  // The CMF low nibble 8 selects DEFLATE. The two header bytes, read as a big-endian number, must
  // be a multiple of 31; for example, 0x78 0x9C gives 30876 = 31 × 996. The preset-dictionary flag
  // is refused because no dictionary can be supplied.
  if ((cmf & 0x0F) != 8 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) return InflateStatus::corrupt;
  // The trailing checksum is never read, since raw decoding stops at the last block.
  return inflate_raw(input.substr(2), cap, out);
}

// crc chains across calls: passing the result for one part as crc when hashing the next gives the
// CRC of both together. The default 0 starts fresh.
std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  // Four tables are built once. t[0] is the bytewise table, and t[s] extends each entry by s
  // further zero bytes, so four input bytes fold in with four lookups.
  static const auto table = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
  }();
  crc = ~crc;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  // Four bytes are merged little-endian into crc, then each byte lane is looked up in the table
  // for the number of bytes that follow it.
  while (n >= 4) {
    crc ^= static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    crc = table[3][crc & 0xFF] ^ table[2][(crc >> 8) & 0xFF] ^ table[1][(crc >> 16) & 0xFF] ^ table[0][crc >> 24];
    p += 4;
    n -= 4;
  }
  while (n-- > 0) crc = table[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace bramble::file_guard
