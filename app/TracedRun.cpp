#include "TracedRun.h"

#include "AppText.h"
#include "firmware/FirmwareImage.h"
#include "platform/Trace.h"
#include "protocol/Protocol.h"
#include "resources/Resources.h"

#include <cstdio>
#include <cstdlib>

namespace trace = platform::trace;

class TracedRun::NotingWindows final : public platform::WindowSystem {
public:
    NotingWindows(platform::WindowSystem& inner, std::vector<std::string>& texts) : m_inner(inner), m_texts(texts) {}

    int RunModal(const platform::DialogTemplate& dialogTemplate, platform::Dialog* owner,
                 platform::DialogHandler& handler) override
    {
        return m_inner.RunModal(dialogTemplate, owner, handler);
    }
    std::unique_ptr<platform::Dialog> CreateModeless(const platform::DialogTemplate& dialogTemplate,
                                                     platform::Dialog* owner) override
    {
        return m_inner.CreateModeless(dialogTemplate, owner);
    }
    int ShowMessageBox(platform::Dialog* owner, std::string_view text, std::string_view caption,
                       std::uint32_t style) override
    {
        m_texts.emplace_back(text);
        trace::Record("note", {{"text", trace::Str("message box: " + std::string(text))}});
        const int answer = m_inner.ShowMessageBox(owner, text, caption, style);
        const char* button = answer == platform::IDYES ? "Yes" : answer == platform::IDNO ? "No" : answer == 0 ? "none" : "OK";
        trace::Record("note", {{"text", trace::Str(std::string("answered: ") + button)}});
        return answer;
    }
    void BeginWaitCursor() override { m_inner.BeginWaitCursor(); }
    void EndWaitCursor() override { m_inner.EndWaitCursor(); }
    void AnswerWhileBusy() override { m_inner.AnswerWhileBusy(); }

private:
    platform::WindowSystem& m_inner;
    std::vector<std::string>& m_texts;
};

TracedRun::TracedRun(const std::string& program)
{
    const char* path = std::getenv("VRT58_TRACE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const auto& version = resources::VersionResource().productVersion;
    const std::string firmware =
        Format("%d.%d", VersionMajor(g_firmwareImage.version), VersionMinor(g_firmwareImage.version)) +
        (g_firmwareIsPlaceholder ? " (placeholder)" : g_firmwareIsTestImage ? " (test image)" : "");
    const std::string cause =
        trace::Start(path, {{"program", trace::Str(program)},
                            {"version", trace::Str(Format("%d.%d.%d.%d", version[0], version[1], version[2], version[3]))},
                            {"firmware", trace::Str(firmware)},
                            {"system", trace::Str(trace::System())},
                            {"args", trace::Strs({})}});
    if (!cause.empty()) {
        std::fprintf(stderr, "%s: cannot create the trace file named by VRT58_TRACE: %s\n", program.c_str(), cause.c_str());
        return;
    }
    m_on = true;
}

TracedRun::~TracedRun()
{
    if (m_on) {
        trace::Finish({{"status", trace::Num(m_status)},
                       {"cause", trace::Str(m_cause)},
                       {"texts", trace::Strs(m_texts)}});
    }
}

platform::WindowSystem& TracedRun::Windows(platform::WindowSystem& windows)
{
    if (!m_on) {
        return windows;
    }
    m_wrappers.push_back(std::make_unique<NotingWindows>(windows, m_texts));
    return *m_wrappers.back();
}
