// Throughput of md5_file() on a 256 MB file in the page cache, against the
// MD5 of a widely used crypto library digesting the same file with the same
// 4096-byte reads in the same run, five rounds each. Prints min / median /
// max over the rounds of each throughput and of their ratio (ours /
// reference, round by round); the goal is at least 0.95 of the reference,
// judged on the median.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "md5.h"

namespace {

// A whole multiple of both the 1 MiB piece that write_test_file() writes and of READ_SIZE, so the
// file comes out at exactly 268435456 bytes, or 65536 full reads.
const size_t FILE_SIZE = size_t(256) << 20;
const size_t READ_SIZE = 4096;
const int ITERATIONS = 5;

std::string file_path;
// time_digest() appends to these in the order the rounds run, and main() pairs the two by index.
std::vector<double> seconds_ours, seconds_reference;  // one per round

// Fills the file from a xorshift generator whose state carries over from piece to piece, so the
// pieces are not copies of one another. The seed must not be zero, since xorshift never leaves
// zero.
bool write_test_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> piece(size_t(1) << 20);
    unsigned x = 2463534242u;
    bool ok = true;
    for (size_t written = 0; ok && written < FILE_SIZE; written += piece.size()) {
        for (unsigned char& c : piece) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<unsigned char>(x);
        }
        ok = fwrite(piece.data(), 1, piece.size(), f) == piece.size();
    }
    // fclose() comes first so that the file is closed even after a failed write; its own result
    // counts because buffered data may only fail to reach the file here.
    return fclose(f) == 0 && ok;
}

// Calls consume(buf, n) for each 4096-byte read of the file; false on error.
template <class CONSUME>
bool read_file_in_chunks(const std::string& path, CONSUME consume) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    unsigned char buf[READ_SIZE];
    ssize_t n;
    // A short read is passed on with its real length. The loop leaves n at 0 on end of file and
    // negative on an error, which the return value tells apart.
    for (;;) {
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        consume(buf, static_cast<size_t>(n));
    }
    close(fd);
    return n == 0;
}

// `out` must hold 33 characters: 32 hex digits and the terminator. It is filled even when reading
// failed, so only the result tells whether the text is valid.
bool reference_md5_file(const std::string& path, char* out) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    bool ok = read_file_in_chunks(
        path, [&](const unsigned char* p, size_t n) { MD5_Update(&ctx, p, n); });
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5_Final(digest, &ctx);
    // Each call writes two digits and a terminator that the next call overwrites; the last one, at
    // offset 30, leaves the terminator at index 32.
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return ok;
}

// Times each digest by hand and gives the same figure to the library and to `rounds`, so main()
// can form ratios that the library does not report. A failed digest adds no entry.
template <class DIGEST_FILE>
void time_digest(benchmark::State& state, std::vector<double>& rounds, DIGEST_FILE digest_file) {
    char text[MD5_TEXT_SIZE];
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool ok = digest_file(text);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!ok) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        state.SetIterationTime(elapsed.count());
        rounds.push_back(elapsed.count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

void BM_md5_file(benchmark::State& state) {
    time_digest(state, seconds_ours, [](char* text) {
        double nbytes;
        return md5_file(file_path.c_str(), text, nbytes, false) == 0;
    });
}

void BM_reference_md5(benchmark::State& state) {
    time_digest(state, seconds_reference,
                [](char* text) { return reference_md5_file(file_path, text); });
}

// The fixed iteration count keeps the library from choosing its own, which would change the number
// of entries in the vectors.
BENCHMARK(BM_reference_md5)->UseManualTime()->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_md5_file)->UseManualTime()->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);

// "min / median / max" of `values`, each with `format`.
std::string spread(std::vector<double> values, const char* format) {
    // `values` is a copy, so the caller's round order survives the sort. It must not be empty. For
    // four values the median is the mean of those at indexes 1 and 2.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    const std::string f = std::string(format) + " / " + format + " / " + format;
    char buf[128];
    snprintf(buf, sizeof buf, f.c_str(), values.front(), median, values.back());
    return buf;
}

std::string make_temp_dir() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_md5_XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// Both digests of the file must agree, or the timings compare nothing.
bool digests_agree() {
    char ours[MD5_TEXT_SIZE], reference[MD5_TEXT_SIZE];
    double nbytes;
    if (md5_file(file_path.c_str(), ours, nbytes, false) != 0) return false;
    if (!reference_md5_file(file_path, reference)) return false;
    if (strcmp(ours, reference) != 0 || nbytes != static_cast<double>(FILE_SIZE)) {
        fprintf(stderr, "digests differ: %s %s\n", ours, reference);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string dir = make_temp_dir();
    if (dir.empty()) {
        perror("mkdtemp");
        return 1;
    }
    file_path = dir + "/data.bin";
    int status = 1;
    // The empty read pass brings the file into the page cache before anything is timed.
    if (!write_test_file(file_path)) {
        perror("writing the test file");
    } else if (!read_file_in_chunks(file_path, [](const unsigned char*, size_t) {})) {
        perror("warming the page cache");
    } else if (digests_agree()) {
        benchmark::RunSpecifiedBenchmarks();
        status = 0;
    }
    // A benchmark filter on the command line can leave one side without rounds; the summary is
    // then skipped.
    const size_t rounds = std::min(seconds_ours.size(), seconds_reference.size());
    if (status == 0 && rounds > 0) {
        std::vector<double> ours, reference, ratios;
        for (size_t i = 0; i < rounds; i++) {
            ours.push_back(FILE_SIZE / 1e6 / seconds_ours[i]);
            reference.push_back(FILE_SIZE / 1e6 / seconds_reference[i]);
            // Time is inverse to throughput, so reference over ours is our relative speed: 0.50 s
            // against 0.40 s gives 1.25.
            ratios.push_back(seconds_reference[i] / seconds_ours[i]);
        }
        printf("md5_file:  %s MB/s (min / median / max over %zu rounds)\n",
               spread(ours, "%.0f").c_str(), rounds);
        printf("reference: %s MB/s\n", spread(reference, "%.0f").c_str());
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios[rounds / 2];
        printf("throughput ratio: %s (goal: at least 0.95x the reference, %s)\n",
               spread(ratios, "%.3f").c_str(), median >= 0.95 ? "met" : "NOT met");
    }
    // The file goes first because rmdir() removes only an empty directory.
    unlink(file_path.c_str());
    rmdir(dir.c_str());
    benchmark::Shutdown();
    return status;
}
