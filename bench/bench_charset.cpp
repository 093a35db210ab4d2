// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The terminal character set converter on 64 KiB blocks, the most one read of the host gives a
// telnet session: pure ASCII (the block handed back uncopied), ASCII-heavy text (one accented
// letter a line), mixed text (a box-drawn screen, accented prose, Cyrillic), and the terminal's
// 8-bit keys toward the host. After the runs a table gives each case's throughput.

#include "TerminalCharset.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::size_t kBlock = 64 * 1024;
using Block = std::vector<std::uint8_t>;

Block repeat(const std::string& unit)
{
    Block block;
    block.reserve(kBlock);
    while (block.size() < kBlock)
        block.push_back(static_cast<std::uint8_t>(unit[block.size() % unit.size()]));
    return block;
}

// `ls -l` output with colours: nothing to convert.
Block asciiBlock()
{
    return repeat("drwxr-xr-x  2 operator staff  4096 Mar  3 09:14 \x1b[01;34mspool\x1b[0m -- the quick brown fox\r\n");
}

// The same with one accented name a line: a 2-byte character in every 90 bytes.
Block asciiHeavyBlock()
{
    return repeat("-rw-r--r--  1 operator staff  1832 Mar  3 09:14 \x1b[0mr\xc3\xa9sum\xc3\xa9.txt  -- the quick brown fox\r\n");
}

// Prose in French and German: about one character in six beyond ASCII.
Block latinProseBlock()
{
    return repeat("L'\xc3\xa9t\xc3\xa9 \xc3\xa0 P\xc3\xa2ques, o\xc3\xb9 l'on f\xc3\xaate No\xc3\xabl; "
                  "gr\xc3\xb6\xc3\x9f" "er \xc3\xbc" "ber M\xc3\xbcnchen, sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e.\r\n");
}

// A message box in a UTF-8 locale: frame lines, shadow, cursor addressing and colours.
Block boxScreenBlock()
{
    std::string line = "\x1b[6;10H\x1b[1;37;44m\xe2\x94\x82";
    for (int i = 0; i < 30; ++i)
        line += i % 3 ? " " : "\xe2\x94\x80";
    line += "\xe2\x94\x82\xe2\x96\x92 ok \xe2\x95\x90\xe2\x95\x90\r\n";
    return repeat(line);
}

// Russian prose: nearly every letter two bytes.
Block cyrillicBlock()
{
    return repeat("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! "
                  "\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80 \xd0\xb3\xd0\xbe\xd1\x82\xd0\xbe\xd0\xb2.\r\n");
}

// What a Latin-1 terminal's user types: words with accented letters, one byte each.
Block latinKeysBlock()
{
    return repeat("caf\xe9 cr\xe8me br\xfbl\xe9" "e, gr\xfc\xdf" "e aus M\xfcnchen\r");
}

const TerminalCharset& charsetNamed(const std::string& name)
{
    static std::map<std::string, std::unique_ptr<TerminalCharset>> made;
    auto& slot = made[name];
    if (!slot)
        slot = TerminalCharset::fromName(name).charset;
    return *slot;
}

void toTerminal(benchmark::State& state, const std::string& name, const Block& block)
{
    const TerminalCharset& cs = charsetNamed(name);
    CharsetState stream;
    std::vector<std::uint8_t> scratch;
    for (auto _ : state) {
        const auto out = cs.toTerminal(stream, block, scratch);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void toHost(benchmark::State& state, const std::string& name, const Block& block)
{
    const TerminalCharset& cs = charsetNamed(name);
    CharsetState stream;
    std::vector<std::uint8_t> scratch;
    for (auto _ : state) {
        const auto out = cs.toHost(stream, block, scratch);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

// The usual console table, and each benchmark's mean bytes per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (run.error_occurred || rate == run.counters.end())
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
                m_rates[run.run_name.function_name] = {rate->second.value, 1};
            else if (run.run_type == Run::RT_Iteration) {
                auto& [sum, count] = m_rates[run.run_name.function_name];
                sum += rate->second.value;
                ++count;
            }
        }
    }

    double rate(const std::string& name) const
    {
        const auto it = m_rates.find(name);
        return it == m_rates.end() || it->second.second == 0 ? 0.0 : it->second.first / it->second.second;
    }

private:
    std::map<std::string, std::pair<double, int>> m_rates;   // name -> (sum, runs)
};

struct Case {
    std::string name;
    std::string charset;
    bool toHost;
    Block block;
    double targetMBs;   // what the case must reach
};

} // namespace

int main(int argc, char** argv)
{
    const std::vector<Case> cases = {
        {"ascii/ISO-8859-1", "ISO-8859-1", false, asciiBlock(), 1000},
        {"ascii/VT100", "VT100", false, asciiBlock(), 1000},
        {"ascii-heavy/ISO-8859-1", "ISO-8859-1", false, asciiHeavyBlock(), 1000},
        {"ascii-heavy/VT220", "VT220", false, asciiHeavyBlock(), 1000},
        {"mixed-prose/ISO-8859-1", "ISO-8859-1", false, latinProseBlock(), 200},
        {"mixed-box/VT100", "VT100", false, boxScreenBlock(), 200},
        {"mixed-box/CP437", "CP437", false, boxScreenBlock(), 200},
        {"mixed-cyrillic/KOI8-R", "KOI8-R", false, cyrillicBlock(), 200},
        {"keys/ISO-8859-1", "ISO-8859-1", true, latinKeysBlock(), 200},
    };
    for (const Case& c : cases)
        benchmark::RegisterBenchmark(c.name.c_str(), c.toHost ? toHost : toTerminal, c.charset, c.block);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-24s %10s %10s\n", "case", "MB/s", "target");
    for (const Case& c : cases) {
        const double rate = reporter.rate(c.name) / 1e6;
        if (rate > 0)
            std::printf("%-24s %10.0f %9.0f%s\n", c.name.c_str(), rate, c.targetMBs, rate >= c.targetMBs ? "" : "  MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
