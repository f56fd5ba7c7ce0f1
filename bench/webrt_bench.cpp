// The web module runtime's hot paths: the converters beside iconv(3) on the
// same text (compare the bytes/s of each pair; their ratio is the figure),
// and a page of 1,000 template rows expanded and written through an
// in-process control block.
#include "fake_ecb.h"
#include "jconv.h"
#include "page.h"

#include <benchmark/benchmark.h>

#include <iconv.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Converts all of in with one iconv call into a buffer of four bytes per input byte plus 16. iconv
// lowers ol as it fills the buffer, so out.size() - ol is the length written and the rest is cut
// off.
std::string via_iconv(const char *to, const char *from, const std::string &in)
{
    iconv_t cd = iconv_open(to, from);
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data()), *op = out.data();
    size_t il = in.size(), ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    // A call without input writes whatever returns a stateful charset to its initial state;
    // ISO-2022-JP text ending in a double-byte set would otherwise lack its closing escape.
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

/* About 64 KB of mail-like Japanese text in UTF-8. */
const std::string &text_utf8()
{
    // Built once, on first use. Whole repeats are appended, so the text passes 64 KB by less than
    // one repeat and no character is cut.
    static std::string t = [] {
        std::string s;
        while (s.size() < 64 * 1024)
            s += "件名: 会議の日程について\n明日の会議は午後三時から第二会議室で行います。"
                 "資料は前日までに共有フォルダへ置いてください。Regards, Taro 1234\n";
        return s;
    }();
    return t;
}

// Converts the sample on the first request for a charset and keeps it, so both benchmarks of a
// pair read the same bytes. The returned reference stays valid because std::map does not move its
// elements on later inserts.
const std::string &text(const char *charset)
{
    static std::map<std::string, std::string> cache;
    auto it = cache.find(charset);
    if (it == cache.end())
        it = cache.emplace(charset, via_iconv(charset, "UTF-8", text_utf8())).first;
    return it->second;
}

using Conv = int (*)(const char *, char *, int);

void run_ours(benchmark::State &state, Conv f, const char *from)
{
    const std::string &in = text(from);
    std::vector<char> out(in.size() * 4 + 16);
    // f gets the capacity of out but no input length, so the text is passed as a NUL-terminated
    // string.
    for (auto _ : state)
        benchmark::DoNotOptimize(f(in.c_str(), out.data(), static_cast<int>(out.size())));
    // Counts input bytes, as run_iconv does, so the rates of a pair compare even where their
    // output lengths differ.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void run_iconv(benchmark::State &state, const char *to, const char *from)
{
    const std::string &in = text(from);
    std::vector<char> out(in.size() * 4 + 16);
    for (auto _ : state) {
        // Opening and closing the descriptor is part of each timed iteration. The pointers and
        // counts are set afresh because iconv advances them.
        iconv_t cd = iconv_open(to, from);
        char *ip = const_cast<char *>(in.data()), *op = out.data();
        size_t il = in.size(), ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        iconv_close(cd);
        benchmark::DoNotOptimize(op);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_sjis2euc(benchmark::State &s) { run_ours(s, sjis2euc, "SHIFT_JIS"); }
void BM_iconv_sjis_euc(benchmark::State &s) { run_iconv(s, "EUC-JP", "SHIFT_JIS"); }
void BM_sjis2jis(benchmark::State &s) { run_ours(s, sjis2jis, "SHIFT_JIS"); }
void BM_iconv_sjis_jis(benchmark::State &s) { run_iconv(s, "ISO-2022-JP", "SHIFT_JIS"); }
void BM_euc2sjis(benchmark::State &s) { run_ours(s, euc2sjis, "EUC-JP"); }
void BM_iconv_euc_sjis(benchmark::State &s) { run_iconv(s, "SHIFT_JIS", "EUC-JP"); }
void BM_jis2sjis(benchmark::State &s) { run_ours(s, jis2sjis, "ISO-2022-JP"); }
void BM_iconv_jis_sjis(benchmark::State &s) { run_iconv(s, "SHIFT_JIS", "ISO-2022-JP"); }
void BM_utf82sjis(benchmark::State &s) { run_ours(s, utf82sjis, "UTF-8"); }
void BM_iconv_utf8_cp932(benchmark::State &s) { run_iconv(s, "CP932", "UTF-8"); }
BENCHMARK(BM_sjis2euc);
BENCHMARK(BM_iconv_sjis_euc);
BENCHMARK(BM_sjis2jis);
BENCHMARK(BM_iconv_sjis_jis);
BENCHMARK(BM_euc2sjis);
BENCHMARK(BM_iconv_euc_sjis);
BENCHMARK(BM_jis2sjis);
BENCHMARK(BM_iconv_jis_sjis);
BENCHMARK(BM_utf82sjis);
BENCHMARK(BM_iconv_utf8_cp932);

/* A message list of 1,000 rows: four values a row, types 0 and 3. */
void BM_page_1000_rows(benchmark::State &state)
{
    char path[] = "/tmp/webrt-bench-XXXXXX";
    close(mkstemp(path));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // template before the loop starts.
    std::ofstream(path) << "<HTML><BODY>\r\n<REP><TABLE>\r\n<TR><TD>&&subj;</TD><TD>&&from;</TD><TD>&&date;"
                           "</TD><TD>&&size;</TD></TR>\r\n</REP></TABLE>\r\n</BODY></HTML>\r\n";
    size_t bytes = 0;
    for (auto _ : state) {
        // Building the request and its 4,000 values stays out of the time, as does pblkrelease
        // below; websendhtml is what this benchmark is after.
        state.PauseTiming();
        TestRequest req;
        pblkadd(&req.tcb->params, "skelton", path);
        for (int i = 0; i < 1000; i++) {
            pblkadd(&req.tcb->params, "subj", "\x89\xef\x8b\x63\x82\xcc\x93\xfa\x92\xf6 <Re: plan>");
            pblkaddex(&req.tcb->params, "from", "taro@example.test", 3);
            pblkadd(&req.tcb->params, "date", "12/17 09:00");
            pblkadd(&req.tcb->params, "size", "12K");
        }
        state.ResumeTiming();
        websendhtml(req.ctx(), &req.tcb->params);
        // Overwritten in each iteration, so page_bytes reports the length of the last page and not
        // a sum.
        bytes = req.fake.out.size();
        state.PauseTiming();
        pblkrelease(&req.tcb->params);
        state.ResumeTiming();
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    unlink(path);
}
BENCHMARK(BM_page_1000_rows)->Unit(benchmark::kMillisecond);

/* Filling the parameter block of that page: 4,000 entries, each named
 * after the entries of its name before it. */
void BM_page_values_1000_rows(benchmark::State &state)
{
    // Nothing is paused here: setting up the request, the 4,000 additions and the release all
    // count.
    for (auto _ : state) {
        TestRequest req;
        for (int i = 0; i < 1000; i++) {
            pblkadd(&req.tcb->params, "subj", "\x89\xef\x8b\x63 <Re: plan>");
            pblkaddex(&req.tcb->params, "from", "taro@example.test", 3);
            pblkadd(&req.tcb->params, "date", "12/17 09:00");
            pblkadd(&req.tcb->params, "size", "12K");
        }
        pblkrelease(&req.tcb->params);
    }
}
BENCHMARK(BM_page_values_1000_rows)->Unit(benchmark::kMillisecond);

}  // namespace
