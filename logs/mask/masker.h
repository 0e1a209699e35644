// The masker of log text: one per thread, over the stand-ins that the threads of a run share.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logs/mask/known_spellings.h"
#include "logs/mask/mask.h"
#include "logs/mask/name_finder.h"
#include "logs/mask/patterns.h"
#include "logs/mask/stand_ins.h"

// Where a secret's key: value form ends, in JSON's object or array that is a secret's value.
struct JsonWalk {
  uint64_t arrays = 0;  // bit d: the container at depth d + 1 is an array
  unsigned depth = 0;
  bool expect_key = false;  // in an object, before a member's name
  bool in_string = false;
  bool masking = false;  // the string or number is a value: its text becomes the mark
  bool marked = false;   // the mark of the current string is written
  bool escaped = false;
  bool in_number = false;
  bool in_word = false;  // a word outside strings that is no number
  size_t walked = 0;  // bytes looked at, against kJsonWalkMax
};

// How a secret value of a piece goes on in the next one. The line kinds end with their line;
// a JSON object or array and a private key block go on across line ends.
struct MaskCarry {
  enum Kind { kNone, kToLineEnd, kToBlank, kToDoubleQuote, kToSingleQuote, kJson, kPemBegun, kPemBody };
  Kind kind = kNone;
  bool mark_owed = false;  // the value so far is a kept text: the rest of it becomes the mark
  bool pem_line_open = false;  // the piece ended inside a line of a private key block's body
  JsonWalk json;
};

namespace masking {
// Whether line (without its line end) may be inside a private key block: base64, one of the
// headers of an encrypted key, or (once the block has begun) empty.
bool pem_inner_line(std::string_view line, bool begun);
// Whether a part of a file may begin at line: not inside a private key block nor a JSON
// object that spans lines, as far as the line alone tells.
bool part_may_start_at(std::string_view line);
}  // namespace masking

// Masks text for one thread: the threads of a run each make their own over one StandIns. Each
// holds its own compiled patterns, since threads that share one RE2 wait on its cache's lock,
// and the stand-ins it has used already, so that the shared lock is taken for new values only.
//
// The start finders (logs/mask/starts.h, name_finder.h) give the places where a match may
// start; RE2 decides there, anchored, whether a pattern matches and how far, so that no
// automaton runs over every byte. Where a match turns out to be no value (a loopback address,
// part of a longer number), the places inside it are still looked at.
class PrivateMasker {
 public:
  PrivateMasker(const MaskNames& names, StandIns& stand_ins);
  PrivateMasker(const PrivateMasker&) = delete;
  PrivateMasker& operator=(const PrivateMasker&) = delete;
  // False when the patterns could not be built.
  bool ok() const { return ok_; }

  // Appends the masked form of piece, whole lines with their line ends or a cut part of a
  // longer line (cut at safe_cut), to out. carry: on entry how a secret value of the previous
  // piece goes on (kNone at the start of a file); on return how one goes on into the next.
  void mask_piece(std::string_view piece, MaskCarry& carry, std::string& out);

  // Ends a file's text (or a part of it that the next one does not go on from): what carry
  // still owes goes to out (the line end of a private key block's body).
  void end_file(MaskCarry& carry, std::string& out);

  // Where a line longer than a piece is cut, of its first text.size() bytes: after a byte that
  // no value, key or separator takes, or after a blank that no key's form spans, as late as
  // there is one; else (no such place at all) not between a backslash and what it escapes.
  size_t safe_cut(std::string_view text) const;

  // The masked form of whole lines of text (a convenience for short texts).
  std::string mask_text(std::string_view text);

  // How many secret values this masker replaced.
  size_t secrets_masked() const { return secrets_; }

  // Takes in what the run's other maskers decided since the last call, so that the values
  // they met first are then found in this masker's own table, without a lock. Once per part.
  void take_in_decided();

 private:
  bool is_kept(std::string_view text) const;
  // The end of form's match at start of text, or false when it does not match there.
  bool match_at(masking::Form form, const re2::StringPiece& text, size_t start, size_t& end) const;
  // A secret's value after the key at start and its separator: out gets the key and the mark,
  // pos moves past the value. False when there is no value of that form there.
  bool mask_secret(masking::Form form, std::string_view piece, size_t start, size_t separator,
                   size_t& pos, MaskCarry& carry, std::string& out);
  // A fixed shape at start (masking::ShapeStarts; password_end for a URL's password): false
  // when it is none after all.
  bool mask_shape(int shape, size_t password_end, std::string_view piece, size_t start,
                  size_t& pos, MaskCarry& carry, std::string& out);
  // What carry still covers from at on: out gets its masked form; the place after it.
  size_t resume(std::string_view piece, size_t at, MaskCarry& carry, std::string& out);
  size_t pem_lines(std::string_view piece, size_t at, MaskCarry& carry, std::string& out);
  size_t walk_json(std::string_view piece, size_t at, JsonWalk& walk, std::string& out);
  // Whether an IPv6 or colon MAC candidate at stands in a colon run no address can be (more
  // than eight groups, or a group longer than four digits); colon_run_end_ is then its end.
  bool in_long_hex_run(std::string_view piece, size_t at);
  // Where the e-mail address or address that ends at end, started at at, ends once the e-mail
  // addresses joined on to it by '@' are taken with it ("2001:db8::5@example.com").
  size_t joined_email_end(const re2::StringPiece& text, size_t at, size_t end) const;
  // Appends [from, to) of piece, with the addresses and names in it masked as anywhere but no
  // secret begun inside it: a secret's key and separator ("10.0.0.5token="), or what stands
  // between the values of a secret's JSON object or array.
  void append_plain(std::string_view piece, size_t from, size_t to, std::string& out);
  // Replaces [at, end) of piece with the stand-in of a value of kind, if it is one: out gets
  // what stands from pos up to there first, and pos moves to end.
  bool put_stand_in(MaskKind kind, std::string_view piece, size_t at, size_t end, size_t& pos,
                    std::string& out);
  // The replacement of a match of the address and name kinds, or null where it is none: what
  // stands around it says whether it is one.
  const StandIn* replacement(MaskKind kind, std::string_view piece, size_t at,
                             std::string_view value);
  std::string normal_form(MaskKind kind, std::string_view value, size_t& taken) const;
  // What value becomes wherever it stands; looked up in stand_ins_ once per spelling and thread.
  const StandIn& known(MaskKind kind, std::string_view value);

  MaskNames names_;  // without the kept texts among the names, users longest first
  StandIns& stand_ins_;
  masking::NameFinder name_finder_;
  bool ok_ = false;
  std::unique_ptr<re2::RE2> email_pattern_;  // whether and how far
  std::unique_ptr<re2::RE2> ipv6_pattern_;
  bool cut_after_[256] = {};  // bytes after which a long line may be cut
  size_t colon_run_end_ = 0;
  bool in_key_ = false;  // masking in append_plain: no secret starts inside it
  // The spellings this thread has met, viewing the texts kept by stand_ins_.
  KnownSpellings known_[kMaskKinds];
  size_t taken_in_ = 0;  // how many of stand_ins_'s published decisions known_ holds
  size_t secrets_ = 0;
};
