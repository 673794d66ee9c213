// Patch generation: lum_fota_pack's generator next to Debian's bsdiff, on
// firmware-like image pairs made here, in the same run.
//
// An image is laid out like a processor firmware: linked code (32-bit words,
// with relative branches and absolute pointers between functions), read-only
// strings, zero and erased-flash padding, and a compressed blob. The new image
// is the old one after a release's worth of changes: functions added and one
// removed (so every branch and pointer across them moves), scattered changed
// instructions, edited and added strings, part of the compressed blob
// changed, and a longer tail.
//
// Each tool runs as a process of its own (`bsdiff OLD NEW PATCH`,
// `lum_fota_pack diff OLD NEW PATCH`); the benchmark takes its wall time and
// peak memory (maximum resident set), checks that bspatch turns each patch into
// the new image, and prints the sizes and the ratios to bsdiff's
// (goals: patch size at most 0.97 times, time at most 0.5 times).
//
//   pack_bench [--sizes-mib 32,128] [--dir DIR] [--threads N] [--keep]
// (--threads is handed to lum_fota_pack; by default it takes every processor;
// --keep leaves the pair and both patches in the work directory).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "pack_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the image pair ----------------------------------------------------------

struct insn {
  uint8_t kind;     // 0 plain word, 1 relative branch, 2 absolute pointer
  uint32_t word;    // plain word
  uint32_t target;  // branch or pointer: index of the target instruction
};

constexpr uint32_t kLoadAddress = 0x80008000u;

struct code_model {
  std::mt19937 rng;
  std::vector<uint32_t> vocabulary;  // the instruction words a compiler uses over and over
  explicit code_model(uint32_t seed) : rng(seed) {
    for (int i = 0; i < 6000; ++i) vocabulary.push_back(static_cast<uint32_t>(rng()) | 0xE0000000u);
  }
  uint32_t word() {
    // A few words are very common, most are rare.
    std::uniform_real_distribution<double> u(0, 1);
    const double r = u(rng);
    return vocabulary[static_cast<size_t>(r * r * r * static_cast<double>(vocabulary.size()))];
  }
  // One function body of |len| instructions appended to |out|, whose first
  // instruction has index |base| + out->size() in the program; it calls the
  // given function entries.
  void function(std::vector<insn>* out, size_t len, const std::vector<uint32_t>& entries, size_t base = 0) {
    const size_t start = base + out->size();
    for (size_t i = 0; i < len; ++i) {
      const uint32_t r = rng() % 100;
      insn in{0, word(), 0};
      if (r < 8 && !entries.empty()) {
        in.kind = 1;  // a call
        in.target = entries[rng() % entries.size()];
      } else if (r < 12 && len > 4) {
        in.kind = 1;  // a local branch
        in.target = static_cast<uint32_t>(start + rng() % len);
      } else if (r < 14 && !entries.empty()) {
        in.kind = 2;  // a function pointer in a literal pool
        in.target = entries[rng() % entries.size()];
      }
      out->push_back(in);
    }
  }
};

std::string link(const std::vector<insn>& code) {
  std::string out(code.size() * 4, '\0');
  for (size_t i = 0; i < code.size(); ++i) {
    uint32_t w = code[i].word;
    if (code[i].kind == 1) {
      w = 0xEB000000u | ((code[i].target - static_cast<uint32_t>(i) - 2) & 0x00FFFFFFu);
    } else if (code[i].kind == 2) {
      w = kLoadAddress + code[i].target * 4;
    }
    std::memcpy(&out[i * 4], &w, 4);
  }
  return out;
}

std::string random_bytes(std::mt19937* rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = (*rng)();
    std::memcpy(&s[i], &v, 4);
  }
  for (size_t i = n & ~size_t{3}; i < n; ++i) s[i] = static_cast<char>((*rng)());
  return s;
}

std::string strings_section(std::mt19937* rng, size_t n, int variant) {
  static const char* words[] = {"partition", "update", "error", "flash", "block", "erase", "write", "timeout",
                                "modem", "link", "config", "retry", "invalid", "buffer", "kernel", "driver"};
  std::string s;
  while (s.size() < n) {
    s += words[(*rng)() % 16];
    s += ' ';
    s += words[(*rng)() % 16];
    s += ": %d at 0x%08x";
    if ((*rng)() % 50 == 0) s += variant == 0 ? " (build 1.0.0)" : " (build 1.1.0)";
    s += '\n';
    s += '\0';
  }
  s.resize(n);
  return s;
}

struct image_pair {
  std::string old_image;
  std::string new_image;
};

image_pair make_pair(size_t size) {
  code_model model(1234);
  std::mt19937& rng = model.rng;
  const size_t code_insns = size * 55 / 100 / 4;

  // Old code: functions of 20 to 400 instructions.
  std::vector<uint32_t> entries;
  std::vector<size_t> lengths;
  for (size_t at = 0; at < code_insns;) {
    const size_t len = std::min<size_t>(20 + rng() % 380, code_insns - at);
    entries.push_back(static_cast<uint32_t>(at));
    lengths.push_back(len);
    at += len;
  }
  std::vector<insn> old_code;
  old_code.reserve(code_insns);
  for (size_t f = 0; f < entries.size(); ++f) model.function(&old_code, lengths[f], entries);

  // New code: three functions added, one removed, scattered instructions
  // changed; every branch and pointer is linked again.
  std::vector<insn> new_code;
  std::vector<uint32_t> index_map(old_code.size());
  const size_t removed = entries.size() / 2;
  const size_t added_at[3] = {entries.size() / 5, entries.size() * 3 / 5, entries.size() * 9 / 10};
  std::vector<std::pair<size_t, size_t>> new_functions;  // (start in new code, length)
  for (size_t f = 0; f < entries.size(); ++f) {
    for (size_t a : added_at) {
      if (a == f) {
        const size_t len = 500 + rng() % 1500;
        new_functions.emplace_back(new_code.size(), len);
        new_code.resize(new_code.size() + len);  // filled in below, once targets are known
      }
    }
    for (size_t i = entries[f]; i < entries[f] + lengths[f]; ++i) {
      index_map[i] = static_cast<uint32_t>(new_code.size());
      if (f != removed) new_code.push_back(old_code[i]);
    }
  }
  for (insn& in : new_code) {
    if (in.kind != 0) in.target = index_map[in.target];
  }
  std::vector<uint32_t> new_entries;
  for (uint32_t e : entries) new_entries.push_back(index_map[e]);
  for (const auto& [start, len] : new_functions) {
    std::vector<insn> body;
    model.function(&body, len, new_entries, start);
    std::copy(body.begin(), body.end(), new_code.begin() + static_cast<std::ptrdiff_t>(start));
  }
  for (int k = 0; k < 400; ++k) {
    insn& in = new_code[rng() % new_code.size()];
    if (in.kind == 0) in.word = model.word();
  }

  // The other sections.
  std::mt19937 srng(99);
  const std::string old_strings = strings_section(&srng, size / 10, 0);
  std::mt19937 srng2(99);
  std::string new_strings = strings_section(&srng2, size / 10, 1);
  new_strings.insert(new_strings.size() / 3, "new feature: enabled\n\0new feature: disabled\n\0", 46);
  const std::string zeros(size / 10, '\0');
  const std::string erased(size / 20, '\xFF');
  const size_t blob = size - old_code.size() * 4 - old_strings.size() - zeros.size() - erased.size();
  std::mt19937 brng(7);
  const std::string old_blob = random_bytes(&brng, blob);
  std::string new_blob = old_blob.substr(0, blob * 7 / 10) + random_bytes(&rng, blob - blob * 7 / 10 + 4096);

  image_pair p;
  p.old_image = link(old_code) + old_strings + zeros + erased + old_blob;
  p.new_image = link(new_code) + new_strings + zeros + erased + new_blob + random_bytes(&rng, 64 * 1024);
  return p;
}

// ---- running the tools ---------------------------------------------------------

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    die("cannot write " + path);
  }
}

std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) die("cannot read " + path);
  std::string s;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

struct run_stats {
  double seconds = 0;
  double peak_mib = 0;
};

run_stats run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru;
  std::memset(&ru, 0, sizeof ru);
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
  run_stats s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {32, 128};
  std::string dir = "/tmp";
  std::string threads;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes-mib" && i + 1 < argc) {
      sizes.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        sizes.push_back(std::strtoul(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (sizes.back() == 0) die("--sizes-mib takes sizes like 32,128");
      }
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      threads = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      die("usage: pack_bench [--sizes-mib 32,128] [--dir DIR] [--threads N] [--keep]");
    }
  }
  std::string work = dir + "/pack_bench.XXXXXX";
  if (mkdtemp(&work[0]) == nullptr) die("cannot create a directory in " + dir);
  const std::string tool = LUM_FOTA_PACK_BIN;

  std::printf("%-8s %-14s %9s %10s %12s\n", "pair", "tool", "seconds", "peak MiB", "patch bytes");
  bool goals_met = true;
  for (size_t mib : sizes) {
    const image_pair p = make_pair(mib << 20);
    const std::string o = work + "/old.bin", n = work + "/new.bin";
    const std::string ref = work + "/bsdiff.patch", ours = work + "/ours.patch", check = work + "/check.bin";
    write_file(o, p.old_image);
    write_file(n, p.new_image);
    const run_stats rs = run({"/usr/bin/bsdiff", o, n, ref});
    std::vector<std::string> ours_cmd = {tool, "diff", o, n, ours};
    if (!threads.empty()) ours_cmd.insert(ours_cmd.end(), {"--threads", threads});
    const run_stats os = run(ours_cmd);
    struct stat st_ref;
    struct stat st_ours;
    if (stat(ref.c_str(), &st_ref) != 0 || stat(ours.c_str(), &st_ours) != 0) die("no patch written");
    run({"/usr/bin/bspatch", o, check, ours});
    if (read_file(check) != p.new_image) die("bspatch does not turn our patch into the new image");
    const std::string label = std::to_string(mib) + " MiB";
    std::printf("%-8s %-14s %9.2f %10.0f %12lld\n", label.c_str(), "bsdiff", rs.seconds, rs.peak_mib,
                static_cast<long long>(st_ref.st_size));
    std::printf("%-8s %-14s %9.2f %10.0f %12lld\n", label.c_str(), "lum_fota_pack", os.seconds, os.peak_mib,
                static_cast<long long>(st_ours.st_size));
    const double size_ratio = static_cast<double>(st_ours.st_size) / static_cast<double>(st_ref.st_size);
    const double time_ratio = os.seconds / rs.seconds;
    const bool met = size_ratio <= 0.97 && time_ratio <= 0.5;
    goals_met = goals_met && met;
    std::printf("%-8s size %.3f of bsdiff's (goal <= 0.97), time %.3f (goal <= 0.5), memory %.2f: %s\n", "", size_ratio,
                time_ratio, os.peak_mib / rs.peak_mib, met ? "goals met" : "GOALS MISSED");
    std::fflush(stdout);
    if (keep) {
      // The pair and both patches stay, named by size, for trying the tools by hand.
      const std::string tag = work + "/" + std::to_string(mib) + "-";
      for (const std::string& f : {o, n, ref, ours}) {
        if (rename(f.c_str(), (tag + f.substr(work.size() + 1)).c_str()) != 0) die("cannot keep " + f);
      }
      unlink(check.c_str());
    } else {
      for (const std::string& f : {o, n, ref, ours, check}) unlink(f.c_str());
    }
  }
  if (keep) {
    std::printf("kept in %s\n", work.c_str());
  } else {
    rmdir(work.c_str());
  }
  return goals_met ? 0 : 1;
}
