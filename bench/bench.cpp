// Times mode 'r' regenerations of synthetic textbases against `cp` and
// `sync` of the same text file, alternating the two, and prints medians,
// the ratio, throughput, peak resident memory and the time of each pass.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "format/format.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The result of one child process: times in milliseconds of wall clock, and its peak resident
// memory as the kernel reports it, which on Linux is in kilobytes.
struct Sample {
  double total_ms = 0;
  double pass_ms[4] = {0, 0, 0, 0};  // pass 1, 2, 3, and what follows pass 3 (tempsaved, finish)
  long max_rss_kb = 0;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs argv through PATH without a shell, so a path with spaces stays one argument. Returns the
// exit status, 127 if the program could not be started, or 128 if a signal ended it; a test for
// nonzero catches all three. Quiet discards both output streams, so the synth calls pass false to
// keep their messages visible.
int run_command(const std::vector<std::string>& argv, bool quiet = true) {
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int n = open("/dev/null", O_WRONLY);
      dup2(n, 1);
      dup2(n, 2);
    }
    // These pointers borrow the strings of argv, which stay alive until execvp replaces the
    // process. The closing null pointer is required, as execvp finds the end of the list by it.
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // _exit skips the flushing of stdio buffers. The child holds a copy of the parent's, and a
    // plain exit could print pending table rows a second time.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// The parameter file of a regeneration of dir/LAW in place, or, with a
// source, of an append of source/LAW.VUK to dir/LAW.
void write_params(const fs::path& dir, const fs::path& source = {}) {
  // Both paths are checked before anything is written; an empty source passes, having no length
  // and no space.
  for (const fs::path& d : {dir, source}) {
    if (d.string().size() > 64 || d.string().find(' ') != std::string::npos) {
      std::fprintf(stderr, "vukbench: %s does not fit a location (at most 64 characters, no space)\n", d.c_str());
      std::exit(2);
    }
  }
  vuk::ParamBlock p;
  p.mode = source.empty() ? 'r' : 'a';
  p.repair_damaged = 1;
  // The target locations always name dir; the source locations name the source only for an append.
  // With dir "run" and source "append-source-8000", the run reads from append-source-8000 and
  // writes to run.
  for (vuk::LocationSet* s : {&p.source_locations, &p.target_locations}) {
    const std::string d = s == &p.source_locations && !source.empty() ? source.string() : dir.string();
    for (vuk::Location* l : {&s->text_location, &s->index_location}) {
      // Bounded by the field as well as the string, so the copy stays inside the array. No
      // terminator is written.
      std::memcpy(l->directory.data(), d.data(), std::min(d.size(), l->directory.size()));
    }
    std::memcpy(s->base_name.data(), "LAW", 3);
  }
  p.colours.fill(7);
  std::vector<uint8_t> bytes(vuk::kParamBlockSize);
  vuk::encode_param_block(p, bytes.data());
  // The file goes into the directory that time_regeneration hands to vukregen as its argument, so
  // this must be called before each timed run in a freshly made directory.
  FILE* f = std::fopen((dir / "VUK.RGD").c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// One regeneration in line mode; pass boundaries are taken from the titles
// it prints.
// report: the file of the run's report, or empty for a run without one.
Sample time_regeneration(const std::string& vukregen, const fs::path& dir, const std::string& report = "") {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  // The clock starts before the fork, so process start-up counts here just as it does for cp,
  // which is timed around run_command.
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // With an empty standard input, a prompt meets end of file at once and does not wait on the
    // terminal.
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(out[1], 1);
    close(out[0]);
    // Set in the child only, so the variable does not carry over to later runs that should go
    // without a report.
    if (!report.empty()) setenv("VUKREGEN_REPORT", report.c_str(), 1);
    execl(vukregen.c_str(), vukregen.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its own write end, or read would never see end of file after the child
  // exits and the loop below would hang.
  close(out[1]);
  Sample s;
  // -1 stands for a title that has not been seen.
  double marks[4] = {0, -1, -1, -1};
  std::string line;
  char buf[4096];
  ssize_t got;
  // Reading to end of file also keeps the pipe drained; a child facing a full pipe would block and
  // its time would grow.
  while ((got = read(out[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      // The moment is when the parent reads the line, not when the child printed it, so the pass
      // boundaries are only as exact as the child's flushing of its output.
      double t = ms_since(t0);
      if (line.rfind("Pass 2 - indexing", 0) == 0) marks[1] = t;
      if (line.rfind("Pass 3 - writing", 0) == 0) marks[2] = t;
      line.clear();
      (void)t;
    }
  }
  close(out[0]);
  int st = 0;
  struct rusage ru {};
  // wait4 gives the usage of this one child. The exit status is not looked at; callers judge
  // completion by the files left in the directory.
  wait4(pid, &st, 0, &ru);
  s.total_ms = ms_since(t0);
  s.max_rss_kb = ru.ru_maxrss;
  // Pass 3 ends where its last line (its final count) was printed; the
  // rest (tempsaved texts, finish) is timed with the end of the process.
  s.pass_ms[0] = marks[1] >= 0 ? marks[1] : s.total_ms;
  // With titles seen at 120 and 300 ms and the end at 450 ms, the passes get 120, 180 and 150 ms.
  // If neither title appears, the whole time counts as pass 1.
  s.pass_ms[1] = marks[2] >= 0 && marks[1] >= 0 ? marks[2] - marks[1] : 0;
  s.pass_ms[2] = marks[2] >= 0 ? s.total_ms - marks[2] : 0;
  return s;
}

// Takes a copy, so the caller's order of runs is kept. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3. No values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Reads the options, defines the helpers that prepare directories, then runs one kind of
// comparison. If several are asked for, --append goes first, then --before, then --pair, and plain
// cases last. Returns 2 for a usage error and 1 when a run did not complete.
int main(int argc, char** argv) {
  std::string vukregen, vuk, work;
  int runs = 5;
  bool report_cost = false;
  std::vector<std::string> cases;
  std::vector<std::string> pair;  // --pair A B: the two cases alternated
  std::string append;             // --append TARGET:SOURCE: texts of the target and of the appended file
  std::string before;             // --before P: another vukregen, alternated with --vukregen on each case
  if (argc == 3 && std::string(argv[1]) == "--write-params") {
    write_params(argv[2]);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value so that it is not read as an option itself. A missing value becomes
    // an empty string, which the check after the loop refuses for the required paths.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--vukregen") vukregen = next();
    else if (a == "--vuk") vuk = next();
    else if (a == "--work") work = next();
    else if (a == "--runs") runs = std::stoi(next());
    else if (a == "--case") cases.push_back(next());
    else if (a == "--report-cost") report_cost = true;
    else if (a == "--append") append = next();
    else if (a == "--before") before = next();
    else if (a == "--pair") {
      pair.push_back(next());
      pair.push_back(next());
    }
  }
  if (vukregen.empty() || vuk.empty() || work.empty() || (cases.empty() && pair.size() != 2 && append.empty())) {
    std::fprintf(stderr,
                 "usage: vukbench --vukregen P --vuk P --work DIR [--runs N] --case TEXTS[:LINKS] ...\n"
                 "       vukbench --vukregen P --vuk P --work DIR [--runs N] --pair TEXTS:LINKS TEXTS:LINKS\n"
                 "       vukbench --vukregen P --vuk P --work DIR [--runs N] --append TARGET_TEXTS:APPENDED_TEXTS\n"
                 "       vukbench --vukregen P --before P --vuk P --work DIR [--runs N] --case TEXTS[:LINKS] ...\n");
    return 2;
  }
  // The textbase of a case, written by vuk synth the first time.
  auto pristine_of = [&](const std::string& c, std::string& texts, std::string& links) -> fs::path {
    // "8000:5" gives 8000 texts with 5 links each; "8000" alone gives 2 links. Both stay strings,
    // as they only go into names, arguments and table cells.
    texts = c.substr(0, c.find(':'));
    links = c.find(':') == std::string::npos ? "2" : c.substr(c.find(':') + 1);
    fs::path pristine = fs::path(work) / ("case-" + texts + "-" + links);
    fs::create_directories(pristine);
    // An existing text file is reused by later invocations with the same work directory. Its name
    // carries only texts and links, so a change to the other synth arguments needs the old case
    // directory removed.
    if (!fs::exists(pristine / "LAW.VUK")) {
      if (run_command({vuk, "synth", (pristine / "LAW").string(), "--texts", texts, "--avg-bytes", "4096",
                       "--links-per-text", links, "--seed", "1"}, false) != 0) {
        std::fprintf(stderr, "vuk synth failed\n");
        std::exit(1);
      }
    }
    return pristine;
  };
  const fs::path rundir = fs::path(work) / "run";
  auto fresh_from = [&](const fs::path& pristine) {
    // Emptying the directory also removes the LAW.BAK and LAW.TPT of the run before, which the
    // completion checks would otherwise take for results of the new run.
    fs::remove_all(rundir);
    fs::create_directories(rundir);
    fs::copy_file(pristine / "LAW.VUK", rundir / "LAW.VUK", fs::copy_options::overwrite_existing);
    write_params(rundir);
    // Writes the fresh copy out to disk first, so that its pending writes do not fall into the
    // timed run.
    run_command({"sync"});
  };
  // An append of a text file of its own texts (seed 2) to a regenerated
  // textbase, against cp + sync of the bytes the append adds to the target's
  // text file, the two alternated run by run.
  auto time_append = [&](const std::string& c, int runs) -> int {
    const std::string target_texts = c.substr(0, c.find(':'));
    const std::string source_texts = c.find(':') == std::string::npos ? "8000" : c.substr(c.find(':') + 1);
    const fs::path target = fs::path(work) / ("append-target-" + target_texts);
    const fs::path source = fs::path(work) / ("append-source-" + source_texts);
    for (const auto& [dir, texts, seed] : {std::tuple{target, target_texts, "1"}, std::tuple{source, source_texts, "2"}}) {
      // The target counts as ready only once LAW.TPT shows it was regenerated; the source needs
      // just its text file. A target left half made is built again, which is why synth is given
      // --replace.
      if (fs::exists(dir / "LAW.TPT") || (dir == source && fs::exists(dir / "LAW.VUK"))) continue;
      fs::create_directories(dir);
      if (run_command({vuk, "synth", (dir / "LAW").string(), "--texts", texts, "--avg-bytes", "4096", "--seed", seed,
                       "--replace"}, false) != 0) {
        std::fprintf(stderr, "vuk synth failed\n");
        std::exit(1);
      }
      if (dir == target) {  // the target is a regenerated textbase
        write_params(dir);
        time_regeneration(vukregen, dir);
        // The whole target directory is copied for each run, so the parameter file and the backup
        // of this preparation are taken out first. Each run then writes its own parameters.
        fs::remove(dir / "VUK.RGD");
        fs::remove(dir / "LAW.BAK");
        if (!fs::exists(dir / "LAW.TPT")) {
          std::fprintf(stderr, "vukbench: the regeneration of the append target did not complete\n");
          std::exit(1);
        }
      }
    }
    // Kept outside the run directory, which is emptied before every run, because the warm-up
    // writes this file and all later runs copy it.
    const fs::path appended = fs::path(work) / ("appended-" + target_texts + "-" + source_texts + ".VUK");
    std::vector<double> ms, copy, ratios;
    long rss = 0;
    for (int i = 0; i <= runs; ++i) {  // run 0 is the warm-up
      fs::remove_all(rundir);
      fs::create_directories(rundir);
      for (const fs::directory_entry& e : fs::directory_iterator(target)) fs::copy_file(e.path(), rundir / e.path().filename());
      write_params(rundir, source);
      run_command({"sync"});
      const uintmax_t before = fs::file_size(rundir / "LAW.VUK");
      const Sample s = time_regeneration(vukregen, rundir);
      const uintmax_t after = fs::file_size(rundir / "LAW.VUK");
      // Success is read from the files: the text file must have grown and no LAW.APM may remain.
      if (after <= before || fs::exists(rundir / "LAW.APM")) {
        std::fprintf(stderr, "vukbench: the append of %s texts did not complete\n", source_texts.c_str());
        return 1;
      }
      if (i == 0) {  // the bytes the append adds, for the copy
        // If the text file grows from 100 to 140 MiB, the last 40 MiB become the file that cp is
        // timed on.
        std::vector<char> tail(after - before);
        FILE* f = std::fopen((rundir / "LAW.VUK").c_str(), "rb");
        std::fseek(f, static_cast<long>(before), SEEK_SET);
        const size_t got = std::fread(tail.data(), 1, tail.size(), f);
        std::fclose(f);
        f = std::fopen(appended.c_str(), "wb");
        std::fwrite(tail.data(), 1, got, f);
        std::fclose(f);
        continue;
      }
      const fs::path copy_to = rundir / "COPY.VUK";
      auto t0 = Clock::now();
      run_command({"cp", appended.string(), copy_to.string()});
      // Naming the file makes sync flush that copy, so the time covers the data reaching the disk
      // and not just the page cache.
      run_command({"sync", copy_to.string()});
      const double cp_ms = ms_since(t0);
      ms.push_back(s.total_ms);
      copy.push_back(cp_ms);
      // The ratio is taken within each run, and its median can differ from the ratio of the
      // medians. Appends of 10, 20, 60 ms against copies of 10, 5, 20 ms give ratios 1, 4, 3, so
      // median 3, while the medians 20 and 10 would give 2.
      ratios.push_back(s.total_ms / cp_ms);
      rss = std::max(rss, s.max_rss_kb);
    }
    const double mb = static_cast<double>(fs::file_size(appended)) / (1024.0 * 1024.0);
    std::printf("| target texts | appended texts | appended MiB | append ms | cp+sync ms | ratio (median of the runs side by side; spread) | peak RSS MiB |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::printf("| %s | %s | %.1f | %.0f | %.0f | %.2f (%.2f to %.2f) | %.1f |\n", target_texts.c_str(),
                source_texts.c_str(), mb, median(ms), median(copy), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                rss / 1024.0);
    return 0;
  };
  if (!append.empty()) return time_append(append, runs);
  if (!before.empty()) {
    // Two builds of vukregen alternated run by run on each case: the ratio
    // of the one to the other is the median of the pairs'.
    std::printf("| case | texts | before ms | after ms | after / before (median of the runs side by side; spread) | runs |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const std::string& c : cases) {
      std::string texts, links;
      const fs::path pristine = pristine_of(c, texts, links);
      std::vector<double> ms[2], ratios;
      for (int i = 0; i <= runs; ++i) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
          fresh_from(pristine);
          t[k] = time_regeneration(k == 0 ? before : vukregen, rundir).total_ms;
          // The run directory started without a LAW.BAK, so finding one shows this run made it.
          // The check sits inside the inner loop because the next build's fresh copy would wipe
          // the evidence.
          if (!fs::exists(rundir / "LAW.BAK")) {
            std::fprintf(stderr, "vukbench: the regeneration of %s texts did not complete\n", texts.c_str());
            return 1;
          }
        }
        if (i == 0) continue;  // the warm-up
        ms[0].push_back(t[0]);
        ms[1].push_back(t[1]);
        // Below 1 the --vukregen build is the faster one: 200 ms before and 180 ms after give
        // 0.900.
        ratios.push_back(t[1] / t[0]);
      }
      std::printf("| %s links/text | %s | %.1f | %.1f | %.3f (%.3f to %.3f) | %d |\n", links.c_str(), texts.c_str(),
                  median(ms[0]), median(ms[1]), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()), runs);
      // Shows each row as soon as its case is done, even when the output goes to a file or pipe.
      std::fflush(stdout);
    }
    return 0;
  }
  if (pair.size() == 2) {
    // The two cases alternated, run by run, so that a drift of the machine
    // (the disk's flush above all) falls on both alike; the ratio is the
    // median of the ratios of the runs side by side.
    std::string texts[2], links[2];
    // pristine_of also fills texts and links, which the table needs later. Both textbases exist
    // before the first timing, so synth never runs between measurements.
    const fs::path pristine[2] = {pristine_of(pair[0], texts[0], links[0]), pristine_of(pair[1], texts[1], links[1])};
    std::vector<double> ms[2], ratios, pass[2][3];
    for (int i = 0; i <= runs; ++i) {
      double t[2];
      for (int k = 0; k < 2; ++k) {
        fresh_from(pristine[k]);
        const Sample s = time_regeneration(vukregen, rundir);
        t[k] = s.total_ms;
        // The warm-up has to be left out here too, since the continue that skips it comes only
        // after both cases have run.
        if (i != 0) {
          for (int q = 0; q < 3; ++q) pass[k][q].push_back(s.pass_ms[q]);
        }
        if (!fs::exists(rundir / "LAW.BAK")) {
          std::fprintf(stderr, "vukbench: the regeneration of %s texts did not complete\n", texts[k].c_str());
          return 1;
        }
      }
      if (i == 0) continue;  // the warm-up
      ms[0].push_back(t[0]);
      ms[1].push_back(t[1]);
      ratios.push_back(t[1] / t[0]);
    }
    std::printf("| case | texts | regen ms | against %s links/text | runs | pass 1 ms | pass 2 ms | pass 3+finish ms |\n",
                links[0].c_str());
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::printf("| %s links/text | %s | %.0f | | %d | %.0f | %.0f | %.0f |\n", links[0].c_str(), texts[0].c_str(),
                median(ms[0]), runs, median(pass[0][0]), median(pass[0][1]), median(pass[0][2]));
    std::printf(
        "| %s links/text | %s | %.0f | %.2f × (median of the runs side by side; %.2f to %.2f) | %d | %.0f | %.0f | %.0f "
        "|\n",
        links[1].c_str(), texts[1].c_str(), median(ms[1]), median(ratios),
        *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), runs,
        median(pass[1][0]), median(pass[1][1]), median(pass[1][2]));
    return 0;
  }
  if (report_cost) {
    std::printf("| case | texts | regen ms | with report ms | cost | report MiB | peak RSS MiB with report |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
  } else {
    std::printf("| case | texts | MiB | regen ms | cp+sync ms | ratio (median of the runs side by side; spread) | MiB/s | ms/MiB | peak RSS MiB | pass 1 ms | pass 2 ms | pass 3+finish ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const std::string& c : cases) {
    std::string texts, links;
    const fs::path pristine = pristine_of(c, texts, links);
    // Size of the text file before regeneration; MiB/s and ms/MiB are both reckoned on it.
    double mb = static_cast<double>(fs::file_size(pristine / "LAW.VUK")) / (1024.0 * 1024.0);
    auto fresh = [&] { fresh_from(pristine); };
    if (report_cost) {
      // Runs without and with a report, alternated, so that a drift of the
      // machine falls on both alike.
      std::vector<double> without, with;
      long rss = 0;
      double report_mb = 0;
      const fs::path report = fs::path(work) / "report.jsonl";
      for (int i = 0; i <= runs; ++i) {
        for (int reported = 0; reported < 2; ++reported) {
          fresh();
          // The report lies outside the run directory, so fresh() does not remove it. Without
          // this, an old report would satisfy the check below.
          fs::remove(report);
          Sample s = time_regeneration(vukregen, rundir, reported ? report.string() : std::string());
          if (!fs::exists(rundir / "LAW.BAK") || (reported && !fs::exists(report))) {
            std::fprintf(stderr, "vukbench: the regeneration of %s texts did not complete\n", texts.c_str());
            return 1;
          }
          if (i == 0) continue;
          (reported ? with : without).push_back(s.total_ms);
          if (reported) {
            rss = std::max(rss, s.max_rss_kb);
            // Overwritten by each reported run, so the table shows the size from the last one.
            report_mb = static_cast<double>(fs::file_size(report)) / (1024.0 * 1024.0);
          }
        }
      }
      double a = median(without), b = median(with);
      // The cost is the extra time as a share of the run without a report: medians of 200 and 210
      // ms print as +5.0 %.
      std::printf("| %s links/text | %s | %.0f | %.0f | %+.1f %% | %.1f | %.1f |\n", links.c_str(), texts.c_str(), a, b,
                  100.0 * (b - a) / a, report_mb, rss / 1024.0);
      std::fflush(stdout);
      continue;
    }
    std::vector<double> regen, copy, ratios, p1, p2, p3;
    long rss = 0;
    for (int i = 0; i <= runs; ++i) {  // run 0 is the warm-up
      fresh();
      Sample s = time_regeneration(vukregen, rundir);
      // A run that did not complete is no measurement.
      if (!fs::exists(rundir / "LAW.BAK") || fs::exists(rundir / "LAW$.VUK") || !fs::exists(rundir / "LAW.TPT")) {
        std::fprintf(stderr, "vukbench: the regeneration of %s texts did not complete\n", texts.c_str());
        return 1;
      }
      fs::path copy_to = rundir / "COPY.VUK";
      auto t0 = Clock::now();
      // Copies the pristine text file, not the regenerated one, into the same directory the
      // regeneration wrote to, so both sides write to the same file system.
      run_command({"cp", (pristine / "LAW.VUK").string(), copy_to.string()});
      run_command({"sync", copy_to.string()});
      double cp_ms = ms_since(t0);
      // Skipped only here, after the copy, so that cp and sync get their warm-up as well.
      if (i == 0) continue;
      regen.push_back(s.total_ms);
      copy.push_back(cp_ms);
      ratios.push_back(s.total_ms / cp_ms);
      p1.push_back(s.pass_ms[0]);
      p2.push_back(s.pass_ms[1]);
      p3.push_back(s.pass_ms[2]);
      rss = std::max(rss, s.max_rss_kb);
    }
    double r = median(regen), cpm = median(copy);
    // A 40 MiB text file with a median of 500 ms prints as 80 MiB/s and 12.50 ms/MiB.
    std::printf("| %s links/text | %s | %.1f | %.0f | %.0f | %.2f (%.2f to %.2f) | %.0f | %.2f | %.1f | %.0f | %.0f | %.0f |\n",
                links.c_str(), texts.c_str(), mb, r, cpm, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                mb / (r / 1000.0), r / mb, rss / 1024.0, median(p1), median(p2), median(p3));
    std::fflush(stdout);
  }
  return 0;
}
