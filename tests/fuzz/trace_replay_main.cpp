// Without libFuzzer: runs each seed trace, then a fixed number of damaged
// copies of each through the same entry point: cut anywhere, a byte
// changed, digits changed (times, byte values, counts), lines dropped or
// repeated, brackets nested deep.
#include "Corpus.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void Run(const std::string& text, int& runs)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    ++runs;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines) {
        text += l;
    }
    return text;
}

std::string Damage(const std::string& seed, std::mt19937& rng)
{
    std::string text = seed;
    if (text.empty()) {
        return text;
    }
    const auto at = [&] { return rng() % text.size(); };
    switch (rng() % 7) {
    case 0:
        text.resize(at());
        break;
    case 1:
        text[at()] = static_cast<char>(rng());
        break;
    case 2: {
        // A digit changed: a time that goes back, a byte over 255, a count that lies.
        for (int tries = 0; tries < 64; ++tries) {
            const auto i = at();
            if (text[i] >= '0' && text[i] <= '9') {
                text[i] = static_cast<char>('0' + rng() % 10);
                if (rng() % 2 == 0) {
                    text.insert(i, 1, static_cast<char>('1' + rng() % 9));
                }
                break;
            }
        }
        break;
    }
    case 3: {
        auto lines = Lines(text);
        lines.erase(lines.begin() + static_cast<long>(rng() % lines.size()));
        text = Join(lines);
        break;
    }
    case 4: {
        auto lines = Lines(text);
        const auto i = rng() % lines.size();
        lines.insert(lines.begin() + static_cast<long>(i), lines[i]);
        text = Join(lines);
        break;
    }
    case 5:
        // Now and then deep enough to exhaust a stack that had no limit.
        text.insert(at(), std::string(rng() % 4 == 0 ? 200'000 : 1 + rng() % 200, "[{"[rng() % 2]));
        break;
    default: {
        // Two lines swapped: events out of order.
        auto lines = Lines(text);
        std::swap(lines[rng() % lines.size()], lines[rng() % lines.size()]);
        text = Join(lines);
        break;
    }
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 0;
    const std::vector<std::string> seeds = ReadCorpus(argc, argv);
    for (const auto& seed : seeds) {
        Run(seed, runs);
    }
    std::mt19937 rng(20261213);
    for (const auto& seed : seeds) {
        for (int i = 0; i < 1000; ++i) {
            std::string text = Damage(seed, rng);
            if (rng() % 3 == 0) {
                text = Damage(text, rng);
            }
            Run(text, runs);
        }
    }
    std::printf("%d runs, no failure\n", runs);
    return 0;
}
