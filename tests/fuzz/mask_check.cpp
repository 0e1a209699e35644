#include "tests/fuzz/mask_check.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kMark = kSecretMark;
// A number inside a secret's JSON value becomes the mark as a JSON string.
constexpr std::string_view kQuotedMark = "\"[masked]\"";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first 4 KiB of text with line ends, NUL bytes and other controls written as escapes, so
// that a report shows all of it.
std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 4096)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// One way the masked text goes on at a place: so many bytes of the input become so many of
// the output, replaced or as they are.
struct Move {
  size_t text_bytes;
  size_t masked_bytes;
  bool replaced;
};

// The stand-ins by their text, with the lengths they come in.
struct StandInIndex {
  std::unordered_map<std::string_view, std::vector<std::string_view>> originals;
  std::vector<size_t> lengths;
  bool first_byte[256] = {};
  explicit StandInIndex(const std::vector<MaskMapEntry>& mapping) {
    std::unordered_set<size_t> seen;
    for (const MaskMapEntry& entry : mapping) {
      originals[entry.stand_in].push_back(entry.original);
      first_byte[static_cast<unsigned char>(entry.stand_in[0])] = true;
      if (seen.insert(entry.stand_in.size()).second) lengths.push_back(entry.stand_in.size());
    }
    first_byte[static_cast<unsigned char>(kMark[0])] = true;
  }
};

// The ways on from one place of the search (i in the input, j in the output), most likely
// first: a stand-in, a secret, the byte as it is. The places a secret may end at are found one
// at a time, as they are tried.
class Ways {
 public:
  Ways(std::string_view text, std::string_view masked, size_t i, size_t j,
       const StandInIndex& index)
      : text_(text), masked_(masked), i_(i), j_(j) {
    if (j < masked.size() && index.first_byte[static_cast<unsigned char>(masked[j])]) {
      for (size_t length : index.lengths) {
        if (length > masked.size() - j) continue;
        auto found = index.originals.find(masked.substr(j, length));
        if (found == index.originals.end()) continue;
        for (std::string_view original : found->second) {
          if (text.substr(i, original.size()) == original)
            stand_ins_.push_back({original.size(), length, true});
        }
      }
    }
    const bool number = i < text.size() && (digit(text[i]) || text[i] == '-') &&
                        masked.substr(j, kQuotedMark.size()) == kQuotedMark;
    if (number || masked.substr(j, kMark.size()) == kMark) {
      mark_size_ = number ? kQuotedMark.size() : kMark.size();
      const size_t after = j + mark_size_;
      // A secret covers bytes of one line, or the body lines of a private key block; the
      // output goes on with the input where it ends: it ends where the input holds the
      // output's next byte (anywhere when a stand-in may follow, at the input's end when the
      // output ends).
      if (!number && key_block_body(text, masked, i, j, after)) {
        line_end_ = text.size();
      } else {
        line_end_ = text.find('\n', i);
        if (line_end_ == std::string_view::npos) line_end_ = text.size();
      }
      if (after == masked.size()) {
        mark_ = line_end_ == text.size() ? kAtEnd : kNoMark;
      } else {
        next_ = masked[after];
        mark_ = index.first_byte[static_cast<unsigned char>(next_)] ? kAnywhere : kAtNextByte;
      }
      end_ = i;
    }
    literal_ = i < text.size() && j < masked.size() && text[i] == masked[j];
  }

  // Whether the only way on is the byte as it is.
  bool only_literal() const { return literal_ && stand_ins_.empty() && mark_ == kNoMark; }

  bool next(Move& move) {
    if (taken_ < stand_ins_.size()) {
      move = stand_ins_[taken_++];
      return true;
    }
    if (mark_ == kAtEnd) {
      mark_ = kNoMark;
      move = {text_.size() - i_, mark_size_, true};
      return true;
    }
    if (mark_ == kAnywhere || mark_ == kAtNextByte) {
      if (mark_ == kAtNextByte) end_ = std::min(text_.find(next_, end_), line_end_ + 1);
      if (end_ <= line_end_) {
        move = {end_ - i_, mark_size_, true};
        ++end_;
        return true;
      }
      mark_ = kNoMark;
    }
    if (literal_) {
      literal_ = false;
      move = {1, 1, false};
      return true;
    }
    return false;
  }

 private:
  enum Mark { kNoMark, kAtEnd, kAnywhere, kAtNextByte };
  // Whether a mark at j of masked, up to after, stands for the body of a private key block at
  // i of text: a line of its own after the block's BEGIN line, in place of whole lines.
  static bool key_block_body(std::string_view text, std::string_view masked, size_t i, size_t j,
                             size_t after) {
    if (i == 0 || text[i - 1] != '\n' || j == 0 || masked[j - 1] != '\n') return false;
    if (after < masked.size() && masked[after] != '\n') return false;
    const std::string_view before = masked.substr(0, j - 1);
    const size_t line = before.rfind('\n');
    const std::string_view begin_line = line == std::string_view::npos ? before : before.substr(line + 1);
    return begin_line.find("-----BEGIN ") != std::string_view::npos &&
           begin_line.find("PRIVATE KEY") != std::string_view::npos;
  }
  std::string_view text_, masked_;
  size_t i_, j_;
  size_t mark_size_ = 0;
  std::vector<Move> stand_ins_;
  size_t taken_ = 0;
  Mark mark_ = kNoMark;
  size_t line_end_ = 0;
  size_t end_ = 0;  // the next place a secret may end at
  char next_ = 0;
  bool literal_ = false;
};

}  // namespace

bool restores(std::string_view text, std::string_view masked,
              const std::vector<MaskMapEntry>& mapping, std::vector<Span>& replaced) {
  const StandInIndex index(mapping);
  struct Frame {
    size_t i, j;
    Ways ways;
    Move taken;
  };
  // A depth-first search for one way through, remembering the places that lead nowhere. Most
  // bytes have one way on, which takes no frame of its own.
  std::unordered_set<uint64_t> dead;
  std::vector<Frame> path;
  size_t i = 0, j = 0;
  for (;;) {
    Ways ways(text, masked, i, j, index);
    if (ways.only_literal()) {
      ++i;
      ++j;
      continue;
    }
    if (i == text.size() && j == masked.size()) break;
    const uint64_t key = static_cast<uint64_t>(i) << 32 | j;
    if (dead.insert(key).second) path.push_back({i, j, std::move(ways), Move{0, 0, false}});
    // Takes the next way of the deepest place that has one left.
    while (!path.empty() && !path.back().ways.next(path.back().taken)) path.pop_back();
    if (path.empty()) return false;
    i = path.back().i + path.back().taken.text_bytes;
    j = path.back().j + path.back().taken.masked_bytes;
  }
  replaced.clear();
  for (const Frame& frame : path) {
    if (frame.taken.replaced) replaced.push_back({frame.i, frame.i + frame.taken.text_bytes});
  }
  return true;
}

std::vector<Span> ipv4_addresses(std::string_view text) {
  std::vector<Span> found;
  for (size_t at = 0; at < text.size(); ++at) {
    if (!digit(text[at]) || (at > 0 && (digit(text[at - 1]) || text[at - 1] == '.'))) continue;
    unsigned octets[4] = {};
    size_t i = at;
    bool ok = true;
    for (int k = 0; k < 4 && ok; ++k) {
      if (k > 0) {
        ok = i < text.size() && text[i] == '.';
        ++i;
      }
      size_t digits = 0;
      unsigned value = 0;
      while (ok && i < text.size() && digit(text[i]) && digits < 4) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        ++digits;
        ++i;
      }
      const bool leading_zero = digits > 1 && text[i - digits] == '0';
      ok = ok && digits >= 1 && digits <= 3 && value <= 255 && !leading_zero;
      octets[k] = value;
    }
    if (!ok) continue;
    // Not followed by more of a dotted number.
    if (i < text.size() &&
        (digit(text[i]) || (text[i] == '.' && i + 1 < text.size() && digit(text[i + 1])))) {
      continue;
    }
    const bool kept = octets[0] == 127 || octets[0] == 255 ||
                      (octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0);
    const bool stand_in_range = octets[0] == 198 && (octets[1] == 18 || octets[1] == 19);
    if (!kept && !stand_in_range) found.push_back({at, i});
  }
  return found;
}

std::vector<Span> email_addresses(std::string_view text) {
  auto local = [](char c) {
    return letter(c) || digit(c) || std::string_view("._%+-").find(c) != std::string_view::npos;
  };
  auto label = [](char c) { return letter(c) || digit(c) || c == '-'; };
  std::vector<Span> found;
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at == 0 || !local(text[at - 1])) continue;
    // The longest run of labels that ends in one of letters only, two or more.
    size_t i = at + 1;
    size_t end = 0;
    size_t labels = 0;
    while (i < text.size() && label(text[i])) {
      const size_t start = i;
      bool letters = true;
      for (; i < text.size() && label(text[i]); ++i) letters = letter(text[i]) && letters;
      ++labels;
      if (labels >= 2 && letters && i - start >= 2) end = i;
      if (i + 1 < text.size() && text[i] == '.' && label(text[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    if (end == 0) continue;
    std::string domain(text.substr(at + 1, end - at - 1));
    for (char& c : domain) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (domain == "masked.invalid") continue;
    found.push_back({at - 1, end});
  }
  return found;
}

bool all_replaced(const std::vector<Span>& found, const std::vector<Span>& replaced, size_t size,
                  Span& missed) {
  std::vector<int> depth(size + 1, 0);
  for (const Span& span : replaced) {
    ++depth[span.first];
    --depth[span.second];
  }
  std::vector<bool> covered(size, false);
  int open = 0;
  for (size_t k = 0; k < size; ++k) {
    open += depth[k];
    covered[k] = open > 0;
  }
  for (const Span& span : found) {
    for (size_t k = span.first; k < span.second; ++k) {
      if (!covered[k]) {
        missed = span;
        return false;
      }
    }
  }
  return true;
}

MaskNames fuzz_mask_names(uint8_t choice) {
  switch (choice % 4) {
    case 0:
      return {"kivo-nas", {"alice", "bob"}, {"KV21A0B1C2D3"}};
    case 1:
      return {};
    case 2:
      return {
          "Stra\xc3\x9f"
          "e-NAS",
          {"j\xc3\xb6rg", "al"},
          {"198.51.100.7"}};
    default:
      return {"k", {"ab"}, {"x"}};
  }
}

void check_masking(std::string_view text, std::string_view masked, const StandIns& stand_ins,
                   const MaskNames& names, bool whole_lines) {
  std::vector<Span> replaced;
  if (!restores(text, masked, stand_ins.entries(), replaced)) {
    fprintf(stderr, "fuzz: input:  %s\nfuzz: masked: %s\n", escaped(text).c_str(),
            escaped(masked).c_str());
    fuzz_failed("the masked text does not restore to the input from the mapping", __FILE__,
                __LINE__);
  }
  if (!whole_lines) return;
  auto unkept = [&](std::vector<Span> spans) {
    std::vector<Span> out;
    for (const Span& span : spans) {
      bool kept = false;
      for (const std::string& name : names.kept) {
        kept = kept || text.substr(span.first, span.second - span.first) == name;
      }
      if (!kept) out.push_back(span);
    }
    return out;
  };
  Span missed;
  if (!all_replaced(unkept(ipv4_addresses(text)), replaced, text.size(), missed)) {
    fprintf(stderr, "fuzz: left: %.*s\n", static_cast<int>(missed.second - missed.first),
            text.data() + missed.first);
    fuzz_failed("an IPv4 address is left in the masked text", __FILE__, __LINE__);
  }
  if (!all_replaced(email_addresses(text), replaced, text.size(), missed)) {
    fprintf(stderr, "fuzz: left: %.*s\n", static_cast<int>(missed.second - missed.first),
            text.data() + missed.first);
    fuzz_failed("an e-mail address is left in the masked text", __FILE__, __LINE__);
  }
}

ReusedMasker& reused_masker(uint8_t choice) {
  static ReusedMasker maskers[4];
  ReusedMasker& reused = maskers[choice % 4];
  if (!reused.masker || ++reused.uses >= kMaskerUses) {
    reused.masker.reset();
    reused.names = fuzz_mask_names(choice);
    reused.stand_ins = std::make_unique<StandIns>();
    reused.masker = std::make_unique<PrivateMasker>(reused.names, *reused.stand_ins);
    reused.uses = 0;
    FUZZ_CHECK(reused.masker->ok(), "the masker's patterns are not built");
  }
  return reused;
}
