// The power-cut tracer on small shell scripts: which calls are write points,
// that the cut call never runs and takes the whole process tree down, that
// tracing changes nothing else, and what the durable-loss mode undoes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "device_root.h"
#include "nand_model.h"
#include "rootfs_archive.h"
#include "sandbox.h"
#include "sim_test_env.h"
#include "tracer.h"

using lumtest::read_host_file;
using lumtest::write_host_file;
using simtest::scratch_dir;

namespace {

// Runs short shell scripts on scratch device roots and checks what the tracer counted, cut, tore
// or undid. The tests share one path: run_script sets up a trace session, runs the script traced
// or plain, applies the durable loss if asked, and gathers status, count, listing and console text
// in a traced_script. The tests then compare that record with the files left under the root. Tests
// that name a cut point depend on the exact number of write points before it, so adding a command
// to such a script moves the cut.
struct traced_script {
  run_outcome outcome;
  uint64_t points = 0;
  std::string listing;
  std::string console;
  size_t undone = 0;
};

// Runs |script| with $R naming |root| (a device root with its /sim directory).
traced_script run_script(const std::string& root, const std::string& script, uint64_t cut_at = 0,
                         bool lose_unsynced = false, bool traced = true) {
  std::string error;
  EXPECT_TRUE(make_dirs(root + "/sim", 0755, &error));
  traced_script t;
  char* buf = nullptr;
  size_t len = 0;
  FILE* listing = open_memstream(&buf, &len);
  trace_session s;
  s.opt.root = root;
  s.opt.cut_at = cut_at;
  s.opt.lose_unsynced = lose_unsynced;
  s.opt.listing = listing;
  // The tracer counts through this pointer, and it counts the cut call too, so a cut at 4 leaves
  // points at 4. A plain run never touches the session, and points stays 0.
  s.counter = &t.points;
  s.label = "test";
  // The child gets this file as both its standard output and standard error. The tracer leaves
  // this one path out of the write points, so what a script prints does not shift the numbering.
  const int out = ::open((root + "/sim/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::vector<std::string> argv = {"/bin/sh", "-c", script};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "R=" + root, "LC_ALL=C"};
  t.outcome = traced ? run_traced(argv, env, out, root, 60, &s) : run_plain(argv, env, out, root, 60);
  ::close(out);
  // Only a run that was really cut loses anything; a script that ends before its cut point keeps
  // its files even with lose_unsynced set. The undo has to come before forget_journal, which drops
  // the saved contents and links it works from.
  if (t.outcome.cut && lose_unsynced) t.undone = lose_unsynced_writes(&s);
  forget_journal(&s);
  // The memory stream sets buf and len when it is flushed or closed, so the text is copied only
  // after this close. The buffer then belongs to this function, which frees it.
  std::fclose(listing);
  t.listing.assign(buf, len);
  std::free(buf);
  t.console = read_host_file(root + "/sim/console.log");
  return t;
}

// The operation and path of every listed write point.
std::vector<std::string> points_of(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // A listing line is number, operation with path, process name and label, parted by tabs. The
    // text between the first two tabs is kept: "5\tunlinkat /dir/old\trm\ttest" gives "unlinkat
    // /dir/old".
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    out.push_back(line.substr(a + 1, b - a - 1));
  }
  return out;
}

// Drops the operation name, which may differ between machines (rename or renameat2, for example),
// so that tests compare paths only. A rename keeps both of its names: "renameat2 /a /dir/a" gives
// "/a /dir/a".
std::string path_part(const std::string& point) { return point.substr(point.find(' ') + 1); }

TEST(Tracer, OnlyCallsThatReachTheDeviceStorageAreWritePoints) {
  scratch_dir root;
  ::mkdir((root + "/dir").c_str(), 0755);
  // Written by the test process itself, which is not traced, so this file adds no write point.
  write_host_file(root + "/dir/old", "x");
  const traced_script t = run_script(root.path(),
                                     "printf a > $R/a\n"           // create and write
                                     "printf b > /dev/null\n"      // not storage
                                     "printf c\n"                  // the console
                                     "printf d >> $R/a\n"          // opening for append changes nothing
                                     "cat $R/a > /dev/null\n"      // reading is no write
                                     "printf e > /tmp/lum_outside_$$; rm -f /tmp/lum_outside_$$\n"  // not the device
                                     "mv $R/a $R/dir/a\n"
                                     "rm $R/dir/old\n"
                                     "sync\n");
  EXPECT_EQ(t.outcome.status, 0);
  std::vector<std::string> paths;
  for (const std::string& p : points_of(t.listing)) paths.push_back(p == "sync" ? p : path_part(p));
  // The three "/a" entries are the creating open, the write of "a" and the write of "d". The
  // append's open asks to create, but the file exists and is not truncated, so it is not counted.
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a", "/a", "/a /dir/a", "/dir/old", "sync"})) << t.listing;
  EXPECT_EQ(t.points, 6u);
  EXPECT_EQ(t.console, "c");
}

TEST(Tracer, TheCutCallNeverRunsAndTheWholeTreeGoesDown) {
  scratch_dir root;
  // Each printf into a new file makes two write points, the creating open and the write. Points 1
  // and 2 belong to one, 3 and 4 to two, so a cut at 4 leaves two created but empty.
  const traced_script t = run_script(root.path(),
                                     "sleep 30 & echo $!\n"
                                     "printf 1 > $R/one\n"
                                     "printf 2 > $R/two\n"
                                     "printf 3 > $R/three\n",
                                     4);
  EXPECT_TRUE(t.outcome.cut);
  EXPECT_EQ(t.outcome.status, 128 + SIGKILL);
  EXPECT_EQ(t.points, 4u);
  EXPECT_EQ(read_host_file(root + "/one"), "1");
  EXPECT_TRUE(file_exists(root + "/two"));
  EXPECT_EQ(read_host_file(root + "/two"), "") << "the 4th write point, its write, did not happen";
  EXPECT_FALSE(file_exists(root + "/three"));
  const pid_t sleeper = static_cast<pid_t>(std::strtol(t.console.c_str(), nullptr, 10));
  ASSERT_GT(sleeper, 0);
  // Gone, or a zombie its new parent has not reaped yet.
  const std::string stat = read_host_file("/proc/" + std::to_string(sleeper) + "/stat");
  // The process name in this file stands in parentheses and may itself contain some, so the last
  // ") " is searched for; the state letter follows it. Text without that mark counts as a process
  // that is gone.
  const size_t paren = stat.rfind(") ");
  const char state = paren == std::string::npos ? 'X' : stat[paren + 2];
  EXPECT_TRUE(state == 'Z' || state == 'X') << "the background process went down with the power: " << stat;
}

// A cut inside a flash operation on /dev/mtdN: the pages being programmed
// keep only some of the bits that were to be cleared, a block being erased
// only some of the bits that were to be set, their ECC broken either way; the
// same cut point tears the same way.
TEST(Tracer, ACutInsideAFlashOperationTearsItsPages) {
  const uint32_t block = 0x20000;
  for (const bool erase : {false, true}) {
    SCOPED_TRACE(erase);
    std::string first;
    for (int run = 0; run < 2; ++run) {
      scratch_dir root;
      std::string error;
      ASSERT_TRUE(make_dirs(root + "/dev", 0755, &error));
      // Programming starts from all ones and clears the upper four bits of each byte (0xFF to
      // 0x0F); erasing starts from all zeros and sets every bit.
      const std::string have = erase ? std::string(block, '\0') : std::string(block, '\xFF');
      const std::string want = erase ? std::string(block, '\xFF') : std::string(block, '\x0F');
      write_host_file(root + "/dev/mtd0", have + std::string(block, '\xFF'));
      write_host_file(root + "/want", want.substr(0, 4096));
      // With conv=notrunc dd opens the existing flash file without truncating it, so the open is
      // no write point and the 4096-byte write is point 1. The tracer tears it in eight sub-pages
      // of 512 bytes.
      const traced_script t =
          run_script(root.path(), "dd if=$R/want of=$R/dev/mtd0 bs=4096 count=1 conv=notrunc 2>/dev/null", 1);
      ASSERT_TRUE(t.outcome.cut);
      const std::string flash = read_host_file(root + "/dev/mtd0");
      const std::string torn = flash.substr(0, 4096);
      EXPECT_TRUE(flash.substr(4096) == have.substr(4096) + std::string(block, '\xFF')) << "only the call's pages";
      size_t changed = 0;
      for (size_t i = 0; i < torn.size(); ++i) {
        const auto b = static_cast<unsigned char>(torn[i]);
        const auto h = static_cast<unsigned char>(have[i]);
        const auto w = static_cast<unsigned char>(want[i]);
        // Every bit is either as it was or as it was to become.
        ASSERT_EQ((b ^ h) & ~(h ^ w), 0) << i;
        if (b != h) ++changed;
      }
      EXPECT_GT(changed, 0u);
      EXPECT_NE(torn, want.substr(0, 4096));
      EXPECT_TRUE(nand_range_corrupt(root + "/dev/mtd0", 0, 4096));
      EXPECT_FALSE(nand_range_corrupt(root + "/dev/mtd0", 4096, 2 * block - 4096));
      if (run == 0) {
        first = torn;
      } else {
        // The bits that change are drawn from a sequence seeded with the cut point's number, which
        // is 1 in both runs, so the bytes must match exactly.
        EXPECT_TRUE(torn == first) << "a cut point tears the same way every time";
      }
    }
  }
}

TEST(Tracer, ATracedRunDoesWhatAPlainRunDoes) {
  const std::string script =
      "printf x > $R/f && ln -s f $R/l && cp $R/f $R/g && chmod 600 $R/g && mkdir -p $R/d/e && "
      "printf y >> $R/g && mv $R/g $R/d/e/g && rm -rf $R/nothing; echo rc=$?; cat $R/d/e/g; ls $R/d/e";
  scratch_dir plain;
  scratch_dir traced;
  const traced_script p = run_script(plain.path(), script, 0, false, false);
  // Loss mode is on although no cut is asked for: the tracer then takes its snapshots and links
  // along the way, and the comparison shows that this leaves no trace in the result.
  const traced_script t = run_script(traced.path(), script, 0, true, true);
  EXPECT_EQ(p.outcome.status, t.outcome.status);
  EXPECT_EQ(p.console, t.console);
  // The copied "x" and the appended "y" are printed without a newline, so the "g" listed by ls
  // follows on the same line.
  EXPECT_EQ(t.console, "rc=0\nxyg\n");
  std::string a;
  std::string b;
  std::string error;
  ::unlink((plain + "/sim/console.log").c_str());
  ::unlink((traced + "/sim/console.log").c_str());
  ASSERT_TRUE(pack_tree(plain.path(), true, &a, &error)) << error;
  ASSERT_TRUE(pack_tree(traced.path(), true, &b, &error)) << error;
  EXPECT_TRUE(a == b);
}

// openat2 keeps its flags where the filter cannot see them: under the tracer
// it fails as on a kernel without it (the agent then opens with openat), so
// no file is made behind the write points' back.
TEST(Tracer, ACreatingOpenat2IsRefusedUnderTheTracer) {
  // Perl makes the call by its number, so no library wrapper can fall back to another open. The
  // argument block is three 64-bit words, hence the size 24, and adding 0 to $! prints the error
  // as a number.
  const std::string script =
      "perl -e 'my $p = \"$ENV{R}/made\"; my $how = pack(\"QQQ\", 0x241, 0644, 0); "
      "my $r = syscall(437, -100, $p, $how, 24); print $r < 0 ? \"refused \" . ($!+0) : \"opened\"'";
  scratch_dir plain;
  scratch_dir traced;
  const traced_script p = run_script(plain.path(), script, 0, false, false);
  const traced_script t = run_script(traced.path(), script, 0, false, true);
  // The plain run proves that this kernel and perl can make the file this way; without it, a
  // refusal under the tracer would say nothing about the filter.
  EXPECT_EQ(p.console, "opened");
  EXPECT_EQ(::access((plain + "/made").c_str(), F_OK), 0);
  EXPECT_EQ(t.console, "refused " + std::to_string(ENOSYS));
  EXPECT_NE(::access((traced + "/made").c_str(), F_OK), 0);
  EXPECT_EQ(t.points, 0u) << t.listing;
}

TEST(Tracer, APowerCutLosesWhatWasNotMadeDurable) {
  struct file_state {
    const char* path;
    const char* content;  // nullptr: absent
    mode_t mode = 0;      // 0: not checked
  };
  struct durability_case {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything. It runs
    // once for each of the two roots of a case.
    void (*prepare)(const std::string& root);
    const char* script;
    std::vector<file_state> after;
  };
  auto with_old_f = [](const std::string& r) { write_host_file(r + "/f", "old", 0644); };
  auto nothing = [](const std::string&) {};
  const durability_case cases[] = {
      {"a new file, nothing synced", nothing, "printf data > $R/f", {{"/f", nullptr}}},
      {"a new file, then sync", nothing, "printf data > $R/f; sync", {{"/f", "data"}}},
      {"a new file fsynced, its directory not", nothing, "printf data > $R/f; sync $R/f", {{"/f", nullptr}}},
      {"a new file and its directory fsynced", nothing, "printf data > $R/f; sync $R/f; sync $R", {{"/f", "data"}}},
      {"an overwrite not synced", with_old_f, "printf new > $R/f", {{"/f", "old"}}},
      {"an append fsynced", with_old_f, "printf new >> $R/f; sync $R/f", {{"/f", "oldnew"}}},
      {"a rename over a file, directory not synced", with_old_f, "printf new > $R/t; sync $R/t; mv $R/t $R/f",
       {{"/f", "old"}, {"/t", nullptr}}},
      {"a rename over a file, directory synced", with_old_f, "printf new > $R/t; sync $R/t; mv $R/t $R/f; sync $R",
       {{"/f", "new"}, {"/t", nullptr}}},
      {"a removal not synced", with_old_f, "rm $R/f", {{"/f", "old"}}},
      {"a removal synced", with_old_f, "rm $R/f; sync $R", {{"/f", nullptr}}},
      {"a directory whose own name is not durable", nothing,
       "mkdir $R/d; printf x > $R/d/x; sync $R/d/x; sync $R/d", {{"/d", nullptr}}},
      {"a mode change not synced", with_old_f, "chmod 600 $R/f", {{"/f", "old", 0644}}},
      {"a removed directory comes back with its mode",
       [](const std::string& r) {
         ::mkdir((r + "/e").c_str(), 0750);
         ::chmod((r + "/e").c_str(), 0750);
       },
       "rmdir $R/e", {{"/e", "", 0750}}},
      {"flash keeps every write at once",
       [](const std::string& r) {
         ::mkdir((r + "/dev").c_str(), 0755);
         // The write replaces only the first of these four bytes, giving "baaa". The tracer keeps
         // no journal for flash paths, so the loss leaves that byte in place.
         write_host_file(r + "/dev/mtd0", "aaaa");
       },
       "printf b | dd of=$R/dev/mtd0 conv=notrunc status=none", {{"/dev/mtd0", "baaa"}}},
  };
  for (const durability_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last write point is the marker's write; the cut falls on the
    // marker's creation, after everything the script did.
    const std::string script = std::string(c.script) + "; printf end > $R/zz";
    // The counting run needs its own root, because it finishes the script and would leave the
    // files changed. Both roots are prepared alike, so the second run meets the same write points
    // in the same order.
    scratch_dir counted;
    c.prepare(counted.path());
    const traced_script dry = run_script(counted.path(), script);
    ASSERT_EQ(dry.outcome.status, 0) << dry.console;
    scratch_dir root;
    c.prepare(root.path());
    // For a lone "printf data > $R/f" the dry run counts 4 points: create and write f, create and
    // write zz. The cut then falls on 3, and the first two are what the loss has to undo.
    const traced_script t = run_script(root.path(), script, dry.points - 1, true);
    ASSERT_TRUE(t.outcome.cut);
    EXPECT_FALSE(file_exists(root + "/zz"));
    for (const file_state& f : c.after) {
      const std::string p = root + f.path;
      struct stat st;
      if (f.content == nullptr) {
        EXPECT_FALSE(file_exists(p)) << f.path;
        continue;
      }
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << f.path;
      // Only regular files have their content compared; the empty string given for a directory
      // merely says that it must exist.
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(read_host_file(p), f.content) << f.path;
      }
      if (f.mode != 0) {
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
      }
    }
  }
}

}  // namespace
