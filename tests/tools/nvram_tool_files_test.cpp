// The nvram tool as scripts and unusual files meet it: concurrent runs on one image, outputs
// that are devices or FIFOs, write errors, the owner and links of a replaced image, inputs that
// are streams, files left by killed runs, and images whose live area lost its header.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

// Adds file status, FIFOs and a directory listing to the tool's fixture, for tests that set the
// program against other processes and unusual files. Where timing matters, a test hands Shell a
// script that starts a peer in the background, runs the tool and stores its exit code in a file
// such as rc, because the script ends in wait and its own status says nothing of the tool. The
// test then reads that file and looks at the image and at what is left in the directory. Tests
// that need root skip themselves, or their last part, without it.
class NvramToolFilesTest : public NvramToolTest {
 public:
  // The structure starts zeroed, so when stat fails the caller gets zeros beside a recorded
  // failure, and the test goes on.
  struct stat Stat(const std::string &name) const {
    struct stat st {};
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    return st;
  }
  // ASSERT_EQ leaves only this helper when it fails; the calling test continues without the FIFO.
  void MakeFifo(const std::string &name) const { ASSERT_EQ(::mkfifo(Path(name).c_str(), 0600), 0); }
  // Dot files are included, so a temporary file left behind shows up. Directory order is not
  // defined, hence the sort.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// --- concurrent runs ------------------------------------------------------------------------

TEST_F(NvramToolFilesTest, ConcurrentWritersKeepEveryVariable) {
  Create();
  // The word after the script becomes $0, so the two loops write A1 to A50 and B1 to B50. The
  // failures file comes into being only when a run fails.
  const std::string loop =
      "for i in $(seq 1 50); do \"$NVRAM\" set flash.bin $0$i-01234567-89ab-cdef-0123-456789abcdef --string $i "
      "|| echo failed >> failures; done";
  // Both writers run in the background while the listing loop reads in the foreground; wait holds
  // the script until the writers are done.
  ASSERT_EQ(Shell("sh -c '" + loop + "' A & sh -c '" + loop + "' B & "
                  "for i in $(seq 1 20); do \"$NVRAM\" list flash.bin > /dev/null || echo failed >> failures; done; "
                  "wait"),
            0);
  EXPECT_FALSE(fs::exists(Path("failures"))) << ReadText(Path("failures"));
  std::vector<std::string> names = Names();
  // Two loops of 50 names give 100. A run that read the image before another saved, and saved
  // after it, would lose a variable and lower the count.
  EXPECT_EQ(names.size(), 100u);
  EXPECT_TRUE(Contains(RunOk({"check", kImage}).out, "result: clean"));
  EXPECT_EQ(Entries(), std::vector<std::string>{kImage}) << "no temporary file left";
}

TEST_F(NvramToolFilesTest, AWriterWaitsForTheLockAndGivesUpClearly) {
  Create();
  // flock(1) holds the lock as another nvram run would: exclusive, then shared.
  ASSERT_EQ(Shell("flock flash.bin sleep 3 & sleep 0.5; "
                  "\"$NVRAM\" set flash.bin " + Var("A") + " --string a --wait 0.2 2> err1; echo $? > rc1; "
                  "\"$NVRAM\" list flash.bin --wait 0.2 > /dev/null 2> err2; echo $? > rc2; "
                  "\"$NVRAM\" set flash.bin " + Var("B") + " --string b --wait 20 2> err3; echo $? > rc3; wait"),
            0);
  // The lock is held for 3 s and the tool starts after 0.5 s, so waits of 0.2 s run out while it
  // is held, and the wait of 20 s outlasts it.
  EXPECT_EQ(ReadText(Path("rc1")), "2\n");
  EXPECT_TRUE(Contains(ReadText(Path("err1")), "is in use by another nvram run (waited 0.2 s; --wait SECONDS"))
      << ReadText(Path("err1"));
  EXPECT_EQ(ReadText(Path("rc2")), "2\n") << "a reader waits for a writer too";
  EXPECT_EQ(ReadText(Path("rc3")), "0\n") << ReadText(Path("err3"));
  // The run that gave up on A must not have written anything.
  EXPECT_EQ(Names(), std::vector<std::string>{"B"});

  // A wait of 0 does not outlast the holder, so these two runs show whether the shared lock itself
  // lets them in.
  ASSERT_EQ(Shell("flock -s flash.bin sleep 2 & sleep 0.5; "
                  "\"$NVRAM\" list flash.bin --wait 0 > /dev/null 2> err4; echo $? > rc4; "
                  "\"$NVRAM\" delete flash.bin " + Var("B") + " --wait 0 2> err5; echo $? > rc5; wait"),
            0);
  EXPECT_EQ(ReadText(Path("rc4")), "0\n") << "readers share the lock: " << ReadText(Path("err4"));
  EXPECT_EQ(ReadText(Path("rc5")), "2\n") << "a writer needs it alone";
  EXPECT_EQ(Run({"list", kImage, "--wait", "soon"}).exitCode, 2);
}

// --- outputs --------------------------------------------------------------------------------

TEST_F(NvramToolFilesTest, GetOutputReplacesOnlyRegularFiles) {
  Create();
  Set(Var("A"), "value");
  MakeFifo("out.fifo");
  // The reader has to run beside the tool, since opening a FIFO for writing blocks until someone
  // reads. If the tool replaced the FIFO, cat would have no writer, and timeout ends it after 20
  // s.
  ASSERT_EQ(Shell("timeout 20 cat out.fifo > got.bin & \"$NVRAM\" get flash.bin " + Var("A") +
                  " -o out.fifo; echo $? > rc; wait"),
            0);
  EXPECT_EQ(ReadText(Path("rc")), "0\n");
  EXPECT_EQ(ReadText(Path("got.bin")), "value") << "written into the FIFO";
  EXPECT_TRUE(S_ISFIFO(Stat("out.fifo").st_mode)) << "the FIFO is still a FIFO";

  EXPECT_EQ(RunOk({"get", kImage, Var("A"), "-o", "-"}).out, "value");
  RunOk({"get", kImage, Var("A"), "-o", "new.bin"});
  EXPECT_EQ(ReadText(Path("new.bin")), "value");
  fs::create_directory(Path("adir"));
  ToolResult dir = Run({"get", kImage, Var("A"), "-o", "adir"});
  EXPECT_EQ(dir.exitCode, 2);
  EXPECT_TRUE(Contains(dir.err, "adir is a directory")) << dir.err;
}

TEST_F(NvramToolFilesTest, WriteErrorsOnStandardOutputFail) {
  Create();
  Set(Var("A"), "value");
  RunOptions full;
  // Every write to /dev/full fails with ENOSPC. Buffered output may meet that error only at the
  // last flush, so the tool has to check the flush as well.
  full.out = "/dev/full";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"get", kImage, Var("A")}, {"list", kImage}, {"get", kImage, Var("A"), "-o", "-"}, {"info", kImage}}) {
    SCOPED_TRACE(args[0]);
    ToolResult r = RunWith(args, full);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(Contains(r.err, "cannot write to standard output: No space left on device")) << r.err;
  }
  // A device node of its own (the system's must not be at stake if the tool replaced it).
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  // Device 1:7 is the same device as /dev/full on Linux, here under a name in the test's own
  // directory.
  ASSERT_EQ(::mknod(Path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
  ToolResult device = Run({"get", kImage, Var("A"), "-o", "full"});
  EXPECT_EQ(device.exitCode, 2);
  EXPECT_TRUE(Contains(device.err, "cannot write full: No space left on device")) << device.err;
  EXPECT_TRUE(S_ISCHR(Stat("full").st_mode)) << "still the device";
}

// --- the replaced image ---------------------------------------------------------------------

TEST_F(NvramToolFilesTest, ReplacementKeepsOwnerGroupAndModeAndNamesHardLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the image another owner needs root";
  Create();
  // The tool runs as root here, so a replacement that did not take over the owner would belong to
  // user 0.
  ASSERT_EQ(::chown(Path(kImage).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(Path(kImage).c_str(), 0640), 0);
  const ino_t before = Inode(Path(kImage));
  RunOk({"set", kImage, Var("A"), "--string", "a"});
  struct stat st = Stat(kImage);
  EXPECT_NE(st.st_ino, before) << "replaced atomically";
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The mask drops the file type bits and keeps the permission and set-ID bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const ByteVec old = Image();
  // A rename changes one directory entry only, so alias.bin stays on the old inode with the old
  // bytes.
  fs::create_hard_link(Path(kImage), Path("alias.bin"));
  ToolResult r = RunOk({"set", kImage, Var("B"), "--string", "b"});
  EXPECT_TRUE(Contains(r.err, "had 2 hard links; the replacement is a new file, so the other links keep the old image"))
      << r.err;
  EXPECT_EQ(ReadBytes(Path("alias.bin")), old);
}

// --- inputs ---------------------------------------------------------------------------------

TEST_F(NvramToolFilesTest, InputsThatAreNotRegularFiles) {
  Create();
  MakeFifo("image.fifo");
  RunOptions quick;
  // Opening a FIFO that has no writer blocks, and /dev/zero never ends; the limit turns either
  // hang into a failure.
  quick.timeoutSeconds = 20;
  ToolResult fifoImage = RunWith({"list", "image.fifo"}, quick);
  EXPECT_EQ(fifoImage.exitCode, 2) << "no hang on a FIFO as the image";
  EXPECT_TRUE(Contains(fifoImage.err, "image.fifo is a FIFO, not an image file")) << fifoImage.err;
  ToolResult device = RunWith({"info", "/dev/zero"}, quick);
  EXPECT_EQ(device.exitCode, 2);
  EXPECT_TRUE(Contains(device.err, "/dev/zero is a character device, not an image file")) << device.err;

  // Streams as data: a FIFO, and standard input.
  MakeFifo("data.fifo");
  // A FIFO reports no length in advance, so the data has to be read to its end.
  ASSERT_EQ(Shell("printf streamed > data.fifo & \"$NVRAM\" set flash.bin " + Var("S") +
                  " --file data.fifo; echo $? > rc; wait"),
            0);
  EXPECT_EQ(ReadText(Path("rc")), "0\n");
  EXPECT_EQ(Get(Var("S")), Text("streamed"));
  MakeFifo(Var("T"));
  // The octal escapes are the four attribute bytes (7, little-endian) of an export file. The
  // variable's name comes from the name of the FIFO itself.
  ASSERT_EQ(Shell("printf '\\007\\000\\000\\000fifo' > " + Var("T") + " & \"$NVRAM\" import flash.bin " + Var("T") +
                  "; echo $? > rc; wait"),
            0);
  EXPECT_EQ(ReadText(Path("rc")), "0\n");
  EXPECT_EQ(Get(Var("T")), Text("fifo"));
  RunOptions stdinData;
  WriteBytes(Path("in.bin"), Text("piped"));
  stdinData.in = Path("in.bin").string();
  ASSERT_EQ(RunWith({"set", kImage, Var("U"), "--file", "-"}, stdinData).exitCode, 0);
  EXPECT_EQ(Get(Var("U")), Text("piped"));

  fs::create_directory(Path("adir"));
  ToolResult dir = Run({"set", kImage, Var("D"), "--file", "adir"});
  EXPECT_EQ(dir.exitCode, 2);
  EXPECT_TRUE(Contains(dir.err, "nvram: adir is a directory, not a file")) << dir.err;
}

// --- temporary files ------------------------------------------------------------------------

TEST_F(NvramToolFilesTest, TemporaryFilesOfKilledRunsAreRemoved) {
  Create();
  const ByteVec image = Image();
  // The suffix AbC123 has six characters and notours1 has eight, so the third file must not match
  // although its beginning does.
  WriteBytes(Path(".flash.bin.nvram-AbC123"), image);     // left by a run killed with SIGKILL
  WriteBytes(Path(".other.bin.nvram-AbC123"), image);     // another image's
  WriteBytes(Path(".flash.bin.nvram-notours1"), image);   // not a name the tool makes
  RunOk({"list", kImage});
  EXPECT_TRUE(fs::exists(Path(".flash.bin.nvram-AbC123"))) << "a reader leaves them to writers";
  ToolResult r = RunOk({"set", kImage, Var("A"), "--string", "a"});
  EXPECT_TRUE(Contains(r.err, "removed ./.flash.bin.nvram-AbC123, left by a run that was killed")) << r.err;
  EXPECT_EQ(Entries(), (std::vector<std::string>{".flash.bin.nvram-notours1", ".other.bin.nvram-AbC123", kImage}));

  // A signal between the write of the temporary file and its rename takes the file with it.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const ByteVec before = Image();
    RunOptions killed;
    // The variable makes the tool send itself this signal once the temporary file is written and
    // before the rename.
    killed.env = "NVRAM_TOOL_TEST_SIGNAL_BEFORE_RENAME=" + std::to_string(signal);
    ToolResult k = RunWith({"set", kImage, Var("B"), "--string", "b"}, killed);
    // This is the shell's convention for death by signal: SIGTERM, 15, gives 143.
    EXPECT_EQ(k.exitCode, 128 + signal);
    EXPECT_EQ(Image(), before);
    EXPECT_EQ(Entries(), (std::vector<std::string>{".flash.bin.nvram-notours1", ".other.bin.nvram-AbC123", kImage}));
  }
}

// --- an area whose header was lost ----------------------------------------------------------

TEST_F(NvramToolFilesTest, CheckReportsRecordsBehindADamagedHeader) {
  Create();
  Set(Var("A"), "a");
  Set(Var("B"), "b");
  ByteVec image = Image();
  // Only the signature goes; the records from 0x20060 (0x20000 plus the 0x60 header bytes) stay,
  // and they are what check has to find.
  for (size_t i = 40; i < 44; ++i) image[kBackup + i] = 0x00;  // the in-use area's "_FVH"
  PutImage(image);
  ToolResult check = Run({"check", kImage});
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_FALSE(Contains(check.out, "result: clean")) << check.out;
  EXPECT_TRUE(Contains(check.out, "damaged    0x20000  the header is not valid, but the area holds 2 record "
                                  "signatures from 0x20060"))
      << check.out;
  EXPECT_TRUE(Contains(check.out, "load: the main area (superseded by a rewrite), chosen only because the backup "
                                  "area's header is damaged"))
      << check.out;
  EXPECT_TRUE(Contains(check.out, "result: the backup area holds records behind a damaged header")) << check.out;
  // The listing still succeeds from the main area, so the warning is all that tells the user that
  // newer records are not shown.
  ToolResult list = RunOk({"list", kImage});
  EXPECT_TRUE(Contains(list.err, "the backup area holds records but its header is damaged")) << list.err;
  EXPECT_EQ(Image(), image);
}

}  // namespace
}  // namespace nvram_test
