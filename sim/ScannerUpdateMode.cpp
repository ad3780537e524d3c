// The scanner's DSP update mode: the sync byte, the 6-byte header and the
// raw image, with what a person watching the line wants to know of them.
#include "ScannerModel.h"
#include "ScannerModelDetail.h"

#include "protocol/CPacket.h"
#include "protocol/Protocol.h"

#include <algorithm>

namespace sim {

using namespace detail;

void ScannerModel::EnterUpdateMode(std::uint64_t now)
{
    m_update = true;
    m_updateState = UpdateState::AwaitSync;
    m_nextSyncNs = MsToNs(now + m_config.syncDelayMs);
    m_frame.clear();
    m_awaitingPcAnswer = false;
    m_expectData = 0;
}

void ScannerModel::SendSync(std::uint64_t ns)
{
    for (int i = 0; i < m_config.faults.syncNoise; ++i) {
        Emit(static_cast<std::uint8_t>(0xA0 + i * 7), ns);
    }
    Emit(SYNC, ns);
    m_record.syncsSent++;
    m_updateState = UpdateState::AwaitHeader;
    if (m_pcOpen) {
        Event(ns, "sync 'U' sent");
    }
}

void ScannerModel::UpdateByte(std::uint8_t b, std::uint64_t ns)
{
    switch (m_updateState) {
    case UpdateState::AwaitSync:
        Stray(b, ns);
        return;
    case UpdateState::AwaitHeader:
        if (b == HEADER_START) {
            m_record.header = {b};
            m_updateState = UpdateState::Header;
        } else {
            Stray(b, ns);
        }
        return;
    case UpdateState::Header: {
        auto& h = m_record.header;
        h.push_back(b);
        if (h.size() < 6) {
            return;
        }
        const bool good = h[1] == STX && h[4] == ETX && h[5] == FrameChecksum(std::span(h).subspan(2, 3));
        if (!good) {
            m_record.badHeaders++;
            m_updateState = UpdateState::AwaitHeader;
            Event(ns, "bad header " + Hex(h));
            return;
        }
        m_record.headerGood = true;
        m_record.headerAtNs = ns;
        m_record.headerWords = static_cast<std::uint32_t>(Word(h[2], h[3]));
        m_updateState = UpdateState::Image;
        m_nextSyncNs = UINT64_MAX;
        Event(ns, "header " + Hex(h) + ": " + std::to_string(m_record.headerWords) + " words (" +
                      std::to_string(2 * m_record.headerWords) + " bytes)");
        if (m_record.headerWords == 0) {
            Event(ns, "image complete: 0 bytes");
        }
        return;
    }
    case UpdateState::Image:
        if (m_record.image.size() < ScannerRecord::kImageKeep) {
            m_record.image.push_back(b);
        }
        m_digest.Update(std::span(&b, 1));
        if (m_record.imageBytes > 0) {
            m_record.longestImageGapNs = std::max(m_record.longestImageGapNs, ns - m_record.lastImageAtNs);
        }
        m_record.lastImageAtNs = ns;
        m_record.imageBytes++;
        if (m_record.imageBytes == 1) {
            Event(ns, "image started");
        }
        if (m_record.imageBytes == 2ULL * m_record.headerWords) {
            Event(ns, "image complete: " + std::to_string(m_record.imageBytes) + " bytes, sha256 " + ImageDigest());
        }
        return;
    }
}

bool ScannerModel::ImageComplete() const
{
    return m_record.headerGood && m_record.imageBytes >= 2ULL * m_record.headerWords;
}

std::optional<std::uint64_t> ScannerModel::FirstDifference(std::span<const std::uint8_t> expected) const
{
    const auto& image = m_record.image;
    const std::size_t common = std::min(image.size(), expected.size());
    const auto mismatch = std::mismatch(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(common),
                                        expected.begin());
    if (mismatch.first != image.begin() + static_cast<std::ptrdiff_t>(common)) {
        return static_cast<std::uint64_t>(mismatch.first - image.begin());
    }
    if (m_record.imageBytes != expected.size()) {
        return std::min<std::uint64_t>(m_record.imageBytes, expected.size());
    }
    return std::nullopt;
}

// A byte that no request or header takes: another program talking to the
// port (a modem's "ATZ") shows up here, not as part of the image.
void ScannerModel::Stray(std::uint8_t b, std::uint64_t ns)
{
    m_record.strayBytes++;
    if (m_record.stray.size() < ScannerRecord::kStrayKeep) {
        m_record.stray.push_back(b);
    }
    const bool shown = b >= 0x20 && b < 0x7F;
    Event(ns, "byte " + Hex(std::span(&b, 1)) + (shown ? std::string(" '") + static_cast<char>(b) + "'" : "") +
                  " belongs to no request");
}

std::optional<std::uint64_t> ScannerModel::LongestImageGapMs() const
{
    if (m_record.imageBytes < 2) {
        return std::nullopt;
    }
    return (m_record.longestImageGapNs + kNsPerMs / 2) / kNsPerMs;
}

std::optional<std::uint64_t> ScannerModel::HeaderToLastByteMs() const
{
    if (m_record.imageBytes == 0) {
        return std::nullopt;
    }
    return (m_record.lastImageAtNs - m_record.headerAtNs + kNsPerMs / 2) / kNsPerMs;
}

void ScannerModel::AddUpdateSummary(std::vector<std::string>& lines) const
{
    const auto& r = m_record;
    if (m_update || r.syncsSent > 0 || !r.header.empty()) {
        lines.push_back("syncs sent: " + std::to_string(r.syncsSent));
        if (r.header.empty()) {
            lines.push_back("header: none");
        } else if (r.headerGood) {
            lines.push_back("header: " + Hex(r.header) + " (good: " + std::to_string(r.headerWords) + " words, " +
                            std::to_string(2 * r.headerWords) + " bytes)");
        } else {
            lines.push_back("header: " + Hex(r.header) + " (bad)");
        }
        lines.push_back("image: " + std::to_string(r.imageBytes) + " bytes, sha256 " + ImageDigest());
        if (const auto gap = LongestImageGapMs()) {
            lines.push_back("pacing: longest gap between image chunks " + std::to_string(*gap) +
                            " ms; header to last byte " + std::to_string(*HeaderToLastByteMs()) + " ms");
        }
        if (m_expected) {
            const auto diff = FirstDifference(*m_expected);
            if (!diff) {
                lines.push_back("image matches the expected payload (" + std::to_string(m_expected->size()) +
                                " bytes)");
            } else {
                lines.push_back("image does NOT match the expected payload: first difference at byte " +
                                std::to_string(*diff) + " (received " + std::to_string(r.imageBytes) +
                                " bytes, expected " + std::to_string(m_expected->size()) + ")");
            }
        }
    }
}

}  // namespace sim
