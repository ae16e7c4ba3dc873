// The decoded form of well-known variables in nvram get and nvram list: load options with their
// device paths in the UEFI text form, orders, the timeout, languages, mode bytes and signature
// lists; data that does not have its name's form stays bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/well_known_guids.h"
#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

// Variables are built byte by byte with small helpers, stored in an image, and read back through
// get and list as text and as JSON. Le, Ucs2 and Node make the pieces from which ShellPath,
// LoadOption and SignatureList are put together. Most values go in through the tool's own set
// command, while the db test writes a whole variable area into the image, so no signed update is
// needed. The expected strings follow from these bytes, so a changed helper or value changes them
// too.
constexpr char kImageSecurity[] = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

// Low byte first: Le(0x800, 8) is 00 08 and six zero bytes. Size must not exceed 8, since a shift
// by 64 bits or more is undefined.
ByteVec Le(uint64_t value, size_t size) {
  ByteVec out;
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// Takes ASCII only, as each char becomes one 16-bit unit with a zero high byte. The two-byte
// terminator is included, so "PXE" makes 8 bytes.
ByteVec Ucs2(const std::string &ascii) {
  ByteVec out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The length field counts the 4-byte node header as well: Node(1, 1, {0x02, 0x1F}) is 01 01 06 00
// 02 1F, and an empty body gives 4.
ByteVec Node(uint8_t type, uint8_t subType, const ByteVec &body) {
  return Concat({{type, subType}, Le(body.size() + 4, 2), body});
}

// 12345678-9abc-def0-1122-334455667788 in its on-disk byte order.
ByteVec PartitionGuid() { return Bytes("78563412 bc9a f0de 1122 334455667788"); }

// The nodes go from the root bridge through PCI, SATA and partition to the file, closed by the end
// node 7F FF. A PCI node stores the function before the device, so {0x02, 0x1F} prints as
// Pci(0x1F,0x2).
ByteVec ShellPath() {
  return Concat({Node(2, 1, Concat({Le(0x0A0341D0, 4), Le(0, 4)})), Node(1, 1, {0x02, 0x1F}),
                 Node(3, 0x12, Concat({Le(0, 2), Le(0xFFFF, 2), Le(0, 2)})),
                 Node(4, 1, Concat({Le(1, 4), Le(0x800, 8), Le(0x100000, 8), PartitionGuid(), {0x02, 0x02}})),
                 Node(4, 4, Ucs2("\\EFI\\BOOT\\BOOTX64.EFI")), Node(0x7F, 0xFF, {})});
}

// The length field covers the path alone. Whatever follows the path is optional data, which is how
// extra is told apart from it.
ByteVec LoadOption(uint32_t attributes, const std::string &description, const ByteVec &path, const ByteVec &extra) {
  return Concat({Le(attributes, 4), Le(path.size(), 2), Ucs2(description), path, extra});
}

// Entries must be non-empty and of equal size, since the first one sets the size for the list. Two
// 32-byte hashes give an entry size of 16 + 32 = 48 and a list size of 28 + 96 = 124.
ByteVec SignatureList(const ByteVec &type, const std::vector<ByteVec> &entries, const ByteVec &owner) {
  const size_t entrySize = 16 + entries.front().size();
  ByteVec out = Concat({type, Le(28 + entrySize * entries.size(), 4), Le(0, 4), Le(entrySize, 4)});
  for (const ByteVec &e : entries) out = Concat({out, owner, e});
  return out;
}

class NvramToolDecodeTest : public NvramToolTest {
 public:
  void SetHex(const std::string &variable, const ByteVec &data, const char *attributes = "NV,BS,RT") {
    RunOk({"set", kImage, variable, "--hex", HexOf(data), "--attributes", attributes});
  }
};

TEST_F(NvramToolDecodeTest, WellKnownVariables) {
  Create();
  SetHex(Var("Boot0001", kGlobal), LoadOption(0x1, "UEFI Shell", ShellPath(), {}));
  // Attributes 0x9 are active (1) and hidden (8). The MAC field is 32 bytes wide, so 26 zeros pad
  // the 6 address bytes before the interface type. The all-zero IPv4 body prints as DHCP with
  // empty addresses.
  SetHex(Var("Boot0002", kGlobal),
         LoadOption(0x9, "PXE", Concat({Node(3, 0x0B, Concat({Bytes("525400123456"), ByteVec(26, 0), {0x01}})),
                                        Node(3, 0x0C, ByteVec(23, 0)), Node(0x7F, 0xFF, {})}),
                    Bytes("aabb")));
  SetHex(Var("BootOrder", kGlobal), Bytes("0100 0200"));
  SetHex(Var("BootNext", kGlobal), Bytes("0200"));
  SetHex(Var("Timeout", kGlobal), Bytes("0500"));
  SetHex(Var("PlatformLang", kGlobal), Text("en-US"));
  // The node 7F 01 ends one path instance but not the variable, and prints as the comma. Type 1
  // with subtype 0x99 has no text form of its own, so it appears as Path with decimal numbers,
  // 0x99 being 153, and its body in hex.
  SetHex(Var("ConOut", kGlobal),
         Concat({Node(2, 1, Concat({Le(0x0A0341D0, 4), Le(0, 4)})), Node(1, 1, {0x00, 0x02}), Node(0x7F, 0x01, {}),
                 Node(1, 0x99, {0xAB}), Node(0x7F, 0xFF, {})}));
  struct Case {
    std::string variable;
    std::vector<std::string> says;
  };
  // These are substrings of the output. Where one starts with two spaces and ends in a newline, it
  // also pins the indentation and shows that nothing follows on the line.
  const Case cases[] = {
      {Var("Boot0001", kGlobal),
       {"active: \"UEFI Shell\"",
        "device path: PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/"
        "HD(1,GPT,12345678-9abc-def0-1122-334455667788,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"}},
      {Var("Boot0002", kGlobal),
       {"active, hidden: \"PXE\"", "device path: MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0)",
        "optional data: 2 bytes, aabb"}},
      {Var("BootOrder", kGlobal), {"  Boot0001,Boot0002\n"}},
      {Var("BootNext", kGlobal), {"  Boot0002\n"}},
      {Var("Timeout", kGlobal), {"  5 seconds\n"}},
      {Var("PlatformLang", kGlobal), {"  \"en-US\"\n"}},
      {Var("ConOut", kGlobal), {"  PciRoot(0x0)/Pci(0x2,0x0),Path(1,153,ab)\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variable);
    ToolResult r = RunOk({"get", kImage, c.variable, "--decode"});
    for (const std::string &s : c.says) EXPECT_TRUE(Contains(r.out, s)) << r.out;
  }

  // The same in the listing, and in JSON.
  ToolResult list = RunOk({"list", kImage, "--decode"});
  EXPECT_TRUE(Contains(list.out, "  BootOrder  0x00000007  4\n    Boot0001,Boot0002\n")) << list.out;
  JsonValue json = JsonReader::Parse(RunOk({"list", kImage, "--json", "--decode"}).out);
  size_t decoded = 0;
  for (const JsonValue &v : json.array) {
    if (v.object.count("decoded") == 0) continue;
    ++decoded;
    if (v.At("name").Ascii() == "Boot0001") {
      EXPECT_EQ(v.At("decoded").At("description").Ascii(), "UEFI Shell");
      EXPECT_TRUE(v.At("decoded").At("active").boolean);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(v.At("decoded").At("device_path").Ascii().rfind("PciRoot(0x0)/Pci(0x1F,0x2)/", 0), 0u);
    }
    if (v.At("name").Ascii() == "BootOrder") {
      EXPECT_EQ(v.At("decoded").array.size(), 2u);
    }
  }
  // One for each of the seven variables set above; setting another one that the tool decodes
  // changes the count.
  EXPECT_EQ(decoded, 7u);
  // With --json, get adds the decoded value without being given --decode.
  JsonValue one = JsonReader::Parse(RunOk({"get", kImage, Var("Timeout", kGlobal), "--json"}).out);
  EXPECT_EQ(one.At("decoded").number, 5);
}

TEST_F(NvramToolDecodeTest, SignatureLists) {
  // db as the driver stores it after an authenticated write, in an area made byte by byte: a
  // list whose "certificate" the X.509 reader does not accept, a real certificate, two hashes.
  const ByteVec owner = Bytes("bd9afa77 5903 324d bd60 28f4e78f784b");
  const ByteVec x509 = Bytes("a159c0a5 e494 a74a 87b5 ab155c2bf072");
  const ByteVec sha256 = Bytes("2616c4c1 4c50 9240 aca9 41f936934328");
  const ByteVec certificate = ReadBytes(std::string(NVRAM_SOURCE_DIR) + "/tests/data/secureboot/test_certificate.der");
  StoreBuilder area(kAreaSize, kFirstRecord);
  area.SetHeader(AreaHeader(kAreaSize, 0xF0));
  VariableOptions runtime;
  runtime.runtime = true;
  area.AddVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                   Concat({SignatureList(x509, {ByteVec(40, 0x30)}, owner), SignatureList(x509, {certificate}, owner),
                           SignatureList(sha256, {ByteVec(32, 0x11), ByteVec(32, 0x22)}, owner)}),
                   runtime);
  // The area goes to the start of the image and the rest stays 0xFF, as erased flash reads.
  ByteVec image(kImageSize, 0xFF);
  std::copy(area.image().begin(), area.image().end(), image.begin());
  PutImage(image);
  ToolResult r = RunOk({"get", kImage, Var("db", kImageSecurity), "--decode"});
  // The newline straight after the first owner shows that no subject was printed. The 380 bytes of
  // list 2 are the size of the certificate file, so the two change together.
  for (const char *s : {"  3 signature lists, 4 signatures\n", "  list 1: X509, 1 signature of 40 bytes\n",
                        "    owner 77fa9abd-0359-4d32-bd60-28f4e78f784b\n", "  list 2: X509, 1 signature of 380 bytes\n",
                        "    owner 77fa9abd-0359-4d32-bd60-28f4e78f784b  subject CN=Test PK\n",
                        "  list 3: SHA256, 2 signatures of 32 bytes\n",
                        "    owner 77fa9abd-0359-4d32-bd60-28f4e78f784b  "
                        "2222222222222222222222222222222222222222222222222222222222222222\n"}) {
    EXPECT_TRUE(Contains(r.out, s)) << r.out;
  }
  JsonValue json = JsonReader::Parse(RunOk({"get", kImage, Var("db", kImageSecurity), "--json"}).out);
  EXPECT_EQ(json.At("decoded").array[0].At("type").Ascii(), "X509");
  EXPECT_EQ(json.At("decoded").array[1].At("signatures").array[0].At("subject").Ascii(), "CN=Test PK");
  // JSON indexes start at 0, so array[2] is the text form's list 3. Its first hash is 32 bytes of
  // 0x11, hence 64 digits '1'.
  EXPECT_EQ(json.At("decoded").array[2].At("signatures").array[0].At("hash").Ascii(), std::string(64, '1'));
}

TEST_F(NvramToolDecodeTest, DataWithoutItsFormStaysBytes) {
  Create();
  SetHex(Var("Boot0003", kGlobal), Bytes("01000000 ff00 4100"));  // a path length beyond the data
  // Three bytes are not a whole number of 16-bit entries, so the order is refused as a whole and
  // its complete first entry is not shown.
  SetHex(Var("BootOrder", kGlobal), Bytes("010002"));
  SetHex(Var("Other"), Bytes("0100"));
  for (const std::string &variable : {Var("Boot0003", kGlobal), Var("BootOrder", kGlobal), Var("Other")}) {
    SCOPED_TRACE(variable);
    ToolResult r = RunOk({"get", kImage, variable, "--decode"});
    EXPECT_TRUE(Contains(r.out, "(not a variable the tool decodes)\n00000000  ")) << r.out;
  }
  // The node claims 6 bytes but only 5 are there. The option's own path length of 5 is right, so
  // the option still decodes and just the path is marked malformed, unlike Boot0003, which falls
  // back to bytes.
  SetHex(Var("Boot0004", kGlobal), LoadOption(1, "Cut", Bytes("0101 0600 00"), {}));
  EXPECT_TRUE(Contains(RunOk({"get", kImage, Var("Boot0004", kGlobal), "--decode"}).out, "device path: /<malformed>"));
}

}  // namespace
}  // namespace nvram_test
