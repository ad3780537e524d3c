#include "Steps.h"

#include "app/AppText.h"
#include "firmware/FirmwareImage.h"
#include "protocol/Protocol.h"
#include "resources/ResourceIds.h"
#include "resources/Resources.h"

#include <cstdlib>
#include <regex>

namespace cli {

namespace {

// The dialog's text beside the number label "n." of its template.
std::string DialogStep(int n)
{
    const platform::DialogTemplate* dialog = resources::FindTemplate(IDD_MAIN);
    if (dialog == nullptr) {
        return {};
    }
    const std::string number = std::to_string(n) + ".";
    for (const auto& label : dialog->controls) {
        if (label.kind != platform::ControlKind::StaticRight || label.text != number) {
            continue;
        }
        for (const auto& text : dialog->controls) {
            if (text.kind == platform::ControlKind::StaticLeft && text.y == label.y && text.x > label.x) {
                return std::string(text.text);
            }
        }
    }
    return {};
}

}  // namespace

std::string StepText(int n)
{
    switch (n) {
    case 2:
        return "Name the port to which the scanner is connected with --port (list-ports and detect show "
               "the ports of this computer).";
    case 3:
        return "Run 'vrt58-dsp-update test --port PORT'. This will test the connection to the scanner and "
               "retrieve the current DSP version.";
    case 7:
        return Format("Press Enter at the pause of 'vrt58-dsp-update update --port PORT', or run "
                      "'vrt58-dsp-update update --port PORT --skip-test'. This will update the VRT-58 DSP "
                      "firmware to version %d.%d.",
                      VersionMajor(g_firmwareImage.version), VersionMinor(g_firmwareImage.version));
    case 1:
    case 4:
    case 5:
    case 6:
        return DialogStep(n);
    default:
        return {};
    }
}

std::string StepList(int first, int last)
{
    std::string out;
    for (int n = first; n <= last; ++n) {
        if (!out.empty()) {
            out += '\n';
        }
        out += std::to_string(n);
        out += ". ";
        out += StepText(n);
    }
    return out;
}

std::string ExplainStep(const std::string& text)
{
    static const std::regex named("\\b[Ss]tep ([1-7])\\b");
    std::smatch match;
    if (!std::regex_search(text, match, named)) {
        return text;
    }
    const int n = std::atoi(match[1].str().c_str());
    return text + "\n" + Wrapped("(Step " + std::to_string(n) + ": " + StepText(n) + ")", 78, " ");
}

std::string Wrapped(const std::string& text, std::size_t width, const std::string& indent)
{
    std::string out;
    std::string line;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        const bool fresh = line.empty() || line == indent;
        if (!fresh && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = indent + word;
        } else {
            line += (fresh ? "" : " ") + word;
        }
        start = end + 1;
    }
    return out + line;
}

}  // namespace cli
