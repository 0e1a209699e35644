// The masking targets' checks, written apart from the masker: whether masked text restores to
// the input from the mapping, and which IPv4 and e-mail addresses the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "logs/mask/masker.h"
#include "logs/mask/stand_ins.h"
#include "logs/mask/stream.h"

// A span [first, second) of the input.
using Span = std::pair<size_t, size_t>;

// Whether masked is text with values replaced, each by a stand-in that mapping lists with
// that value as its original, or by kSecretMark (a value within one line, never a line end; a
// number as the mark in quotes; the body lines of a private key block as one line of it after
// the block's BEGIN line).
// replaced receives the spans of text that were replaced, in order.
bool restores(std::string_view text, std::string_view masked,
              const std::vector<MaskMapEntry>& mapping, std::vector<Span>& replaced);

// The IPv4 addresses of text in dotted decimal without leading zeros, not part of a longer
// dotted number, leaving out the kinds masking keeps (loopback, 0.0.0.0, 255.x.x.x) and the
// range the stand-ins come from (198.18.0.0/15).
std::vector<Span> ipv4_addresses(std::string_view text);

// The e-mail addresses of text (local@domain, the domain's last label of two letters or more,
// as mail programs read them), each as the span from the last byte of its local part to the
// end of its domain; without those of the stand-ins' domain masked.invalid.
std::vector<Span> email_addresses(std::string_view text);

// Whether every byte of each span of found lies within the spans of replaced.
bool all_replaced(const std::vector<Span>& found, const std::vector<Span>& replaced, size_t size,
                  Span& missed);

// The names the masking targets mask with, by choice: ASCII ones, none, ones beyond ASCII with
// a kept address, and one-letter ones.
MaskNames fuzz_mask_names(uint8_t choice);

// Checks masked, the output of masking text with stand_ins and names: it restores to text;
// and, when whole_lines (no line was cut where the target chose), no IPv4 or e-mail address
// of text that is not kept is left.
void check_masking(std::string_view text, std::string_view masked, const StandIns& stand_ins,
                   const MaskNames& names, bool whole_lines);

// A masker with its stand-ins, kept for kMaskerUses inputs of one names choice and then made
// anew: building the patterns costs more than masking a small input, and the stand-ins of one
// masker grow with every value it meets.
constexpr size_t kMaskerUses = 64;
struct ReusedMasker {
  MaskNames names;
  std::unique_ptr<StandIns> stand_ins;
  std::unique_ptr<PrivateMasker> masker;
  size_t uses = 0;
};
ReusedMasker& reused_masker(uint8_t choice);
