// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The telnet stream filter on full 8192-byte receive blocks, next to libtelnet's parser on the
// same blocks. Both sides do the same work per block: the data bytes end up in an output
// buffer, every reply is produced and handed to a send function that only counts it.
// After the runs a table gives each side's throughput and the filter's lead.

#include "TelnetFilter.h"

#include <benchmark/benchmark.h>
#include <libtelnet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kBlock = TelnetStreamFilter::kBlockSize;
using Block = std::vector<std::uint8_t>;

// Terminal output as a host sends it: 79-column lines of text.
Block plainBlock()
{
    const std::string line = "drwxr-xr-x  2 operator staff   4096 Mar  3 09:14 spool  -- the quick brown fox\r\n";
    Block block;
    while (block.size() < kBlock)
        block.push_back(static_cast<std::uint8_t>(line[block.size() % line.size()]));
    return block;
}

// 1% of the bytes are escaped 255s (IAC IAC), as in binary or 8-bit text output.
Block escapedBlock()
{
    Block text = plainBlock();
    Block block;
    for (std::size_t i = 0; block.size() + 2 <= kBlock; ++i) {
        if (i % 100 == 99) {
            block.push_back(255);
            block.push_back(255);
        } else {
            block.push_back(text[i % text.size()]);
        }
    }
    while (block.size() < kBlock)
        block.push_back('.');
    return block;
}

// A login's worth of negotiation over and over, with a little text between: the worst case.
Block negotiationBlock()
{
    const Block unit = {
        255, 253, 24,  255, 253, 32,  255, 253, 31,  255, 251, 1,   255, 251, 3,   255, 253, 3,
        255, 254, 1,   255, 252, 3,   255, 250, 24,  1,   255, 240, 255, 250, 32,  1,   255, 240,
        255, 241,      'o', 'k', '\r', '\n',
    };
    Block block;
    while (block.size() + unit.size() <= kBlock)
        block.insert(block.end(), unit.begin(), unit.end());
    while (block.size() < kBlock)
        block.push_back('.');
    return block;
}

void filterBlocks(benchmark::State& state, const Block& block)
{
    TelnetFilterSettings settings;
    settings.nawsOpt = true;
    std::size_t sent = 0;
    const TelnetFilterSinks sinks{
        [&](std::span<const std::uint8_t> d) { sent += d.size(); },
        [&](std::span<const std::uint8_t> d) { sent += d.size(); },
        [](const std::string&) {},
    };
    TelnetStreamFilter filter;
    std::array<std::uint8_t, kBlock + 1> buf{};
    for (auto _ : state) {
        std::memcpy(buf.data(), block.data(), kBlock);   // filtered in place, like a fresh receive
        int len = kBlock;
        filter.filter(buf.data(), len, settings, sinks);
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sent);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}

struct LibtelnetSide {
    std::array<char, kBlock + 1> out{};
    std::size_t used = 0;
    std::size_t sent = 0;
};

void libtelnetEvent(telnet_t* telnet, telnet_event_t* ev, void* user)
{
    auto& side = *static_cast<LibtelnetSide*>(user);
    switch (ev->type) {
    case TELNET_EV_DATA:
        std::memcpy(side.out.data() + side.used, ev->data.buffer, ev->data.size);
        side.used += ev->data.size;
        break;
    case TELNET_EV_SEND:
        side.sent += ev->data.size;
        break;
    case TELNET_EV_TTYPE:
        if (ev->ttype.cmd == TELNET_TTYPE_SEND)
            telnet_ttype_is(telnet, "VT100");
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (ev->sub.telopt == TELNET_TELOPT_TSPEED && ev->sub.size == 1 && ev->sub.buffer[0] == 1)
            telnet_subnegotiation(telnet, TELNET_TELOPT_TSPEED, "\0" "9600,9600", 10);
        break;
    case TELNET_EV_DO:
        if (ev->neg.telopt == TELNET_TELOPT_NAWS)
            telnet_subnegotiation(telnet, TELNET_TELOPT_NAWS, "\0\x50\0\x18", 4);
        break;
    default:
        break;
    }
}

// libtelnet tracks option state and stays silent on requests already agreed, so from the
// second block on it sends fewer replies than the filter, which answers every request.
void libtelnetBlocks(benchmark::State& state, const Block& block)
{
    static const telnet_telopt_t options[] = {
        {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
        {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
        {TELNET_TELOPT_TSPEED, TELNET_WILL, TELNET_DONT},
        {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
        {-1, 0, 0},
    };
    LibtelnetSide side;
    telnet_t* telnet = telnet_init(options, libtelnetEvent, 0, &side);
    for (auto _ : state) {
        side.used = 0;
        telnet_recv(telnet, reinterpret_cast<const char*>(block.data()), block.size());
        benchmark::DoNotOptimize(side.used);
        benchmark::ClobberMemory();
    }
    telnet_free(telnet);
    benchmark::DoNotOptimize(side.sent);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}

// Prints the usual console table and keeps each benchmark's bytes per second for the summary:
// the mean over repetitions (also when only aggregates are reported).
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
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (mean)
                m_rates[run.run_name.function_name] = {rate->second.value, 1};
            else if (run.run_type == Run::RT_Iteration)
                add(run.run_name.function_name, rate->second.value);
        }
    }

    double rate(const std::string& name) const
    {
        const auto it = m_rates.find(name);
        return it == m_rates.end() || it->second.second == 0 ? 0.0 : it->second.first / it->second.second;
    }

private:
    void add(const std::string& name, double rate)
    {
        auto& [sum, count] = m_rates[name];
        sum += rate;
        ++count;
    }

    std::map<std::string, std::pair<double, int>> m_rates;   // name -> (sum, runs)
};

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::pair<std::string, Block>> blocks = {
        {"plain", plainBlock()},
        {"iac1pct", escapedBlock()},
        {"negotiation", negotiationBlock()},
    };
    for (const auto& [name, block] : blocks) {
        benchmark::RegisterBenchmark(("filter/" + name).c_str(), filterBlocks, block);
        benchmark::RegisterBenchmark(("libtelnet/" + name).c_str(), libtelnetBlocks, block);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-12s %14s %14s %8s\n", "block", "filter GB/s", "libtelnet GB/s", "ratio");
    for (const auto& [name, block] : blocks) {
        const double ours = reporter.rate("filter/" + name) / 1e9;
        const double theirs = reporter.rate("libtelnet/" + name) / 1e9;
        if (ours > 0 && theirs > 0)
            std::printf("%-12s %14.2f %14.2f %7.1fx\n", name.c_str(), ours, theirs, ours / theirs);
    }
    benchmark::Shutdown();
    return 0;
}
