#pragma once

#include <cstddef>
#include <string>

// The seven steps of an update as the console tells them: the dialog's own
// words where they fit a console (connecting the scanner, and steps 4 to 6,
// which put the scanner into its DSP update mode), and what to run instead
// of a button or a list elsewhere.
namespace cli {

inline constexpr int FIRST_STEP = 1;
inline constexpr int LAST_STEP = 7;

// Step `n` (1 to 7) in a sentence or two, without its number; empty for
// another number.
std::string StepText(int n);

// Steps `first` to `last`, one a line with its number ("4. Turn the ...").
std::string StepList(int first, int last);

// `text` followed by lines that explain the step it names ("retry from
// Step 2"); `text` as it stands when it names none.
std::string ExplainStep(const std::string& text);

// `text` broken at blanks into lines of at most `width` characters, each
// after the first starting with `indent`.
std::string Wrapped(const std::string& text, std::size_t width, const std::string& indent);

}  // namespace cli
