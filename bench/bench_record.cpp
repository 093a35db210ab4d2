// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// What a session record costs per MiB the terminal is shown, on 64 KiB blocks (one read of the
// host in a telnet session): the asciicast and text encoders alone, and the recorder with its
// file in a temporary folder (encoding, buffering and the writes). Two payloads, as the relay
// benchmark's: terminal text (words, CR LF, a fifth of the lines coloured) and binary (every byte
// 1..254 but 17 and 19, the worst case for JSON). After the runs a table gives ms per MiB.

#include "CastFormat.h"
#include "SessionRecorder.h"
#include "TextLines.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::size_t kBlock = 64 * 1024;
// A MiB of each payload, taken 64 KiB at a time in turn: one block repeated would let the branch
// predictor learn it, and a host's output is never the same block again.
constexpr std::size_t kPayload = 1024 * 1024;
using Block = std::vector<std::uint8_t>;

std::span<const std::uint8_t> nextBlock(const Block& payload, std::size_t& at)
{
    const std::span<const std::uint8_t> block(payload.data() + at, kBlock);
    at = (at + kBlock) % payload.size();
    return block;
}

Block textBlock()
{
    std::mt19937 rng(20240101);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    std::vector<std::string> words(512);
    for (std::string& word : words)
        for (int n = pick(1, 9); n > 0; --n)
            word += char('a' + pick(0, 25));
    std::string text;
    while (text.size() < kPayload) {
        std::string line;
        for (int n = pick(3, 14); n > 0; --n)
            line += (line.empty() ? "" : " ") + words[std::size_t(pick(0, 511))];
        if (pick(0, 4) == 0)
            line = "\x1b[1;3" + std::to_string(pick(1, 7)) + "m" + line + "\x1b[0m";
        text += line + "\r\n";
    }
    return Block(text.begin(), text.begin() + kPayload);
}

Block binaryBlock()
{
    std::mt19937 rng(20240101);
    std::vector<std::uint8_t> table;
    for (int b = 1; b < 255; ++b)
        if (b != 17 && b != 19)
            table.push_back(std::uint8_t(b));
    Block block(kPayload);
    for (std::uint8_t& b : block)
        b = table[rng() % table.size()];
    return block;
}

void castEncoder(benchmark::State& state, const Block& block)
{
    std::string out;
    CastCarry carry;
    double seconds = 0;
    std::size_t at = 0;
    for (auto _ : state) {
        out.clear();
        appendCastEvent(out, seconds += 0.001, nextBlock(block, at), carry);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kBlock));
}

void textEncoder(benchmark::State& state, const Block& block)
{
    std::string out;
    TextLineState lines;
    std::size_t at = 0;
    for (auto _ : state) {
        out.clear();
        appendTextLines(out, lines, nextBlock(block, at), "2026-12-25 13:04:05.123");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kBlock));
}

// The recorder as the gateway drives it, a new session (and file) every 32 MiB.
void recorder(benchmark::State& state, RecordFormat format, const Block& block)
{
    QTemporaryDir dir;
    SessionRecorder rec([](const QString&) {});
    rec.setSettings({dir.path(), format, 1024});
    int blocks = 0;
    std::size_t at = 0;
    for (auto _ : state) {
        if (blocks++ % 512 == 0) {   // not timed: removing a file of dirty pages is no part of a record
            state.PauseTiming();
            rec.end(QStringLiteral("next"));
            QDir(dir.path()).removeRecursively();
            rec.start({QStringLiteral("COM1"), QStringLiteral("telnet"), QStringLiteral("bench"), {}, 80, 24});
            state.ResumeTiming();
        }
        rec.shown(nextBlock(block, at));
    }
    rec.end(QStringLiteral("done"));
    state.SetBytesProcessed(std::int64_t(state.iterations() * kBlock));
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
            if (!run.error_occurred && rate != run.counters.end() && run.run_type == Run::RT_Iteration)
                m_rates[run.run_name.function_name] = rate->second.value;
        }
    }

    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);   // the recorder's flush timer needs one
    const Block text = textBlock(), binary = binaryBlock();
    for (const auto& [name, block] : {std::pair{"text", &text}, std::pair{"binary", &binary}}) {
        benchmark::RegisterBenchmark((std::string("cast-encoder/") + name).c_str(), castEncoder, *block);
        benchmark::RegisterBenchmark((std::string("text-encoder/") + name).c_str(), textEncoder, *block);
        benchmark::RegisterBenchmark((std::string("cast-recorder/") + name).c_str(), recorder, RecordFormat::Cast, *block);
        benchmark::RegisterBenchmark((std::string("text-recorder/") + name).c_str(), recorder, RecordFormat::Text, *block);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-24s %10s %10s\n", "case", "MB/s", "ms/MiB");
    for (const auto& [name, rate] : reporter.m_rates)
        std::printf("%-24s %10.0f %10.3f\n", name.c_str(), rate / 1e6, rate > 0 ? 1048576.0 / rate * 1e3 : 0.0);
    benchmark::Shutdown();
    return 0;
}
