// The XML reader against expat: walking every item of an init data file and
// of a job file held in memory, through a MIOFILE over fmemopen, compared
// with expat parsing the same bytes from the same memory with empty handlers.
// The job file is also read the way its record parser reads it, trying
// element readers in a row. Beside the small fixtures stands a document of
// several megabytes, made in memory from the init data's body repeated
// under one root, so that a cost that grows with the document (buffering,
// a copy per item) shows. Each benchmark runs 5 times (unless
// --benchmark_repetitions says otherwise); the run ends with min / median /
// max over those rounds of the ratio of our time to expat's for each
// document (round by round); the goal is at most 0.5 of expat's time,
// judged on the median.

#include <benchmark/benchmark.h>
#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "miofile.h"
#include "parse.h"

namespace {

std::string load_fixture(const char* name) {
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/') + 1) + "data/" + name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) {
        fprintf(stderr, "bench_xml: cannot read %s\n", path.c_str());
        exit(1);
    }
    return text.str();
}

// A document in memory, kept writable for fmemopen.
struct Document {
    const char* label;
    std::string text;
};

Document& init_data() {
    static Document d{"init_data", load_fixture("init_data.xml")};
    return d;
}

Document& vbox_job() {
    static Document d{"vbox_job", load_fixture("vbox_job.xml")};
    return d;
}

// About 4 MB: the init data's elements (its declaration and root tags
// dropped) again and again inside one root.
Document& large() {
    static Document d = [] {
        const std::string fixture = load_fixture("init_data.xml");
        const size_t body_start = fixture.find("<app_init_data>") + strlen("<app_init_data>");
        const size_t body_end = fixture.rfind("</app_init_data>");
        const std::string body = fixture.substr(body_start, body_end - body_start);
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<large_document>\n";
        while (text.size() < 4 * 1024 * 1024) text += body;
        text += "</large_document>\n";
        return Document{"large_4MB", text};
    }();
    return d;
}

// Every item in turn, with attributes and with entities decoded in texts, so
// that the work matches what expat does before it calls its handlers. The
// count of start and empty tags (the declaration included) checks that both
// saw the same document.
int walk_items(XML_PARSER& xp) {
    char attr[256];
    int elements = 0;
    while (!xp.get_tag(attr, sizeof attr)) {
        if (!xp.at_tag) {
            xml_unescape(xp.tag_text);
        } else if (xp.tag_text[0] != '/') {
            ++elements;
        }
    }
    return elements;
}

// The job file read the way its record parser reads it: each item offered
// to the element readers in a row until one takes it. Counts the elements
// taken.
int read_job_records(XML_PARSER& xp) {
    std::string s;
    double d;
    bool b;
    int i;
    int taken = 0;
    static const char* const strings[] = {"os_name",
                                          "vm_disk_controller_type",
                                          "vm_disk_controller_model",
                                          "fraction_done_filename",
                                          "copy_to_shared",
                                          "trickle_trigger_file",
                                          "intermediate_upload_file",
                                          "completion_trigger_file",
                                          "temporary_exit_trigger_file"};
    static const char* const doubles[] = {"memory_size_mb", "job_duration",
                                          "minimum_checkpoint_interval"};
    static const char* const bools[] = {"enable_network",
                                        "enable_shared_directory",
                                        "enable_floppyio",
                                        "enable_cache_disk",
                                        "enable_isocontextualization",
                                        "enable_remotedesktop",
                                        "enable_graphics_support",
                                        "enable_vm_savestate_usage",
                                        "disable_automatic_checkpoints",
                                        "is_remote"};
    static const char* const ints[] = {"pf_guest_port", "pf_host_port", "host_port", "guest_port",
                                       "nports"};
    if (!xp.parse_start("vbox_job")) return -1;
    while (!xp.get_tag()) {
        bool hit = false;
        for (const char* n : strings) hit = hit || xp.parse_string(n, s);
        for (const char* n : doubles) hit = hit || xp.parse_double(n, d);
        for (const char* n : bools) hit = hit || xp.parse_bool(n, b);
        for (const char* n : ints) hit = hit || xp.parse_int(n, i);
        taken += hit;
    }
    return taken;
}

template <int (*Walk)(XML_PARSER&)>
void BM_XmlParser(benchmark::State& state, Document* doc) {
    int elements = 0;
    for (auto _ : state) {
        FILE* f = fmemopen(&doc->text[0], doc->text.size(), "r");
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        elements = Walk(xp);
        benchmark::DoNotOptimize(elements);
        fclose(f);
    }
    state.counters["elements"] = elements;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

void XMLCALL on_start(void* user, const XML_Char*, const XML_Char**) { ++*static_cast<int*>(user); }
void XMLCALL on_end(void*, const XML_Char*) {}
void XMLCALL on_text(void*, const XML_Char*, int) {}

// Expat at its quickest: one parser reset for each pass rather than created,
// and a fixed hash salt, so that no pass pays for gathering entropy.
void BM_Expat(benchmark::State& state, Document* doc) {
    int elements = 0;
    XML_Parser p = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        elements = 0;
        XML_ParserReset(p, nullptr);
        XML_SetHashSalt(p, 0x5eed);
        XML_SetUserData(p, &elements);
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_text);
        if (XML_Parse(p, doc->text.data(), static_cast<int>(doc->text.size()), 1) !=
            XML_STATUS_OK) {
            state.SkipWithError("expat refused the document");
            break;
        }
        benchmark::DoNotOptimize(elements);
    }
    XML_ParserFree(p);
    state.counters["elements"] = elements;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

// Prints the usual table, then min / median / max of the ratio of each of
// our runs to expat's run on the same document, repetition by repetition.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                times_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* doc : {"init_data", "vbox_job", "large_4MB"}) {
            print_ratio(std::string("xml_parser_walk/") + doc, std::string("expat/") + doc);
        }
        print_ratio("xml_parser_records/vbox_job", "expat/vbox_job");
    }

private:
    void print_ratio(const std::string& ours, const std::string& reference) {
        auto a = times_.find(ours);
        auto b = times_.find(reference);
        if (a == times_.end() || b == times_.end()) return;
        std::vector<double> ratios;
        for (size_t i = 0; i < a->second.size() && i < b->second.size(); i++) {
            if (b->second[i] > 0) ratios.push_back(a->second[i] / b->second[i]);
        }
        if (ratios.empty()) return;
        std::sort(ratios.begin(), ratios.end());
        const size_t n = ratios.size();
        const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
        printf(
            "ratio %-28s / %-16s = %.2f / %.2f / %.2f (min / median / max; goal: at most "
            "0.5x expat's time, %s)\n",
            ours.c_str(), reference.c_str(), ratios.front(), median, ratios.back(),
            median <= 0.5 ? "met" : "NOT met");
    }
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    for (Document* doc : {&init_data(), &vbox_job(), &large()}) {
        benchmark::RegisterBenchmark((std::string("xml_parser_walk/") + doc->label).c_str(),
                                     BM_XmlParser<walk_items>, doc);
        benchmark::RegisterBenchmark((std::string("expat/") + doc->label).c_str(), BM_Expat, doc);
    }
    benchmark::RegisterBenchmark("xml_parser_records/vbox_job", BM_XmlParser<read_job_records>,
                                 &vbox_job());
    // Several rounds unless the command line chooses.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions_given = false;
    for (char* a : args) {
        repetitions_given |= strncmp(a, "--benchmark_repetitions", 23) == 0;
    }
    char default_repetitions[] = "--benchmark_repetitions=5";
    if (!repetitions_given) args.push_back(default_repetitions);
    int args_count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&args_count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
