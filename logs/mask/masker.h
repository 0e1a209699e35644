// The masker of log text: one per thread, over the stand-ins that the threads of a run share.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logs/mask/mask.h"
#include "logs/mask/name_finder.h"
#include "logs/mask/patterns.h"
#include "logs/mask/stand_ins.h"

// Where a secret value that reached the end of a cut piece of a line goes on in the next piece.
enum class SecretCarry { kNone, kToLineEnd, kToBlank, kToDoubleQuote, kToSingleQuote };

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

  // Appends the masked form of piece, a line without its line end or a cut part of a longer
  // line, or several whole lines, to out. carry: on entry how a secret value of the previous
  // piece goes on (kNone at the start of a line); on return how one goes on into the next piece.
  void mask_piece(std::string_view piece, SecretCarry& carry, std::string& out);

  // The masked form of whole lines of text (a convenience for short texts).
  std::string mask_text(std::string_view text);

  // How many secret values this masker replaced.
  size_t secrets_masked() const { return secrets_; }

 private:
  bool is_kept(std::string_view text) const;
  // The end of form's match at start of text, or false when it does not match there.
  bool match_at(masking::Form form, const re2::StringPiece& text, size_t start, size_t& end) const;
  void mask_secret(masking::Form form, std::string_view piece, size_t start, size_t end,
                   SecretCarry& carry, std::string& out);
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
  std::unique_ptr<re2::RE2> patterns_[masking::kName];  // without groups: whether and how far
  // The spellings this thread has met, viewing the texts kept by stand_ins_.
  std::unordered_map<std::string_view, const StandIn*> known_[kMaskKinds];
  size_t secrets_ = 0;
};
