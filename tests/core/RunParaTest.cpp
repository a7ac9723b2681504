/*
 * Checks how configuration text becomes a TRunPara and how single keys are written back. Most
 * RunPara cases put a text into a temporary Config.INI, read it through TIniFile and ReadRunPara,
 * and compare the resulting fields, so parsing and range rules are tested together. One case swaps
 * in a reader of its own that breaks off half way. The IniFile cases work on the file itself:
 * rewriting keys, four threads writing at once, and a folder standing where the file should be.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "service/core/RunPara.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

// Fills a fresh TRunPara on each call, so nothing from an earlier text can show through in a later
// check.
TRunPara ReadFromText(const std::string& text) {
  test::TTempDir dir;
  test::WriteFileBytes(dir / "Config.INI", text);
  TRunPara para;
  ReadRunPara(TIniFile(dir / "Config.INI"), para);
  return para;
}

TEST(RunPara, EmptyFileGivesEveryDefault) {
  const TRunPara p = ReadFromText("");
  EXPECT_EQ(p.sDBServer, "(local)");
  EXPECT_EQ(p.sDBLoginName, "sa");
  EXPECT_EQ(p.sDBLoginPW, "");
  EXPECT_EQ(p.sDBDataName, "SmartTable");
  EXPECT_EQ(p.sDBackupPath, "D:\\");
  EXPECT_EQ(p.iDBTimeOut, 15);
  EXPECT_EQ(p.iSockPort_Gateway, 43021);
  EXPECT_EQ(p.iSockPort_Device, 43022);
  EXPECT_EQ(p.iTimeout, 12000);
  EXPECT_EQ(p.sWS_Url, kDefaultWSUrl);
  EXPECT_EQ(p.sPlat_URL, kDefaultPlatUrl);
  EXPECT_EQ(p.sPlat_SN, "");
  EXPECT_EQ(p.sPlat_Ver, "");
  // A TRunPara not yet read holds 0 here, as the part-way failure test shows, so the 10 comes from
  // the read and not from the struct.
  EXPECT_EQ(p.iPlat_SubmitCount, 10);
  EXPECT_EQ(p.iPlat_intermeterreadval, 60);
  EXPECT_EQ(p.iPlat_Updateeletime, 180);
  EXPECT_EQ(p.iPlat_Jumpcleartime, 120);
  EXPECT_EQ(p.iReTrySendCount, 1);
  EXPECT_EQ(p.iLogLevel, 6);
  EXPECT_EQ(p.iCacheReLoadTime, 3);
}

// A watermark not in its one form reads as none, so that the next synchronisation can raise it.
TEST(RunPara, AWatermarkNotInItsFormReadsAsNone) {
  // The valid form comes first: it shows the key is really read, so the empty results below mean
  // the value was refused.
  EXPECT_EQ(ReadFromText("[PLAT]\nDeviceVer=2024-05-01 08:00:00\n").sPlat_Ver, "2024-05-01 08:00:00");
  for (const char* value : {"2099-01-01 00:00:00x", "2099-01-01", "junk", "2024-13-01 00:00:00"}) {
    EXPECT_EQ(ReadFromText(std::string("[PLAT]\nDeviceVer=") + value + "\n").sPlat_Ver, "") << value;
  }
}

TEST(RunPara, TheWrittenOutDefaultsReadAsTheDefaults) {
  EXPECT_EQ(ReadFromText(DefaultConfigText()), ReadFromText(""));
}

// One key at a time: the value in the file and what the field holds after reading.
TEST(RunPara, BoundsAndTruncations) {
  struct TCase {
    const char* section;
    const char* key;
    const char* value;
    long long expected;
  };
  // Out-of-range values end in different ways. SubmitCount 1001 goes back to 10, not to the limit
  // 1000, while iReTrySendCount 9 is pulled to the nearest bound, 3. Param02 and Param03 fall to
  // 60 although a missing key gives 180 and 120. Narrowing comes before the range check: 65636 -
  // 65536 = 100 is accepted for Param01.
  const TCase cases[] = {
      {"PLAT", "SubmitCount", "9", 10},       {"PLAT", "SubmitCount", "1001", 10},
      {"PLAT", "SubmitCount", "1000", 1000},  {"PLAT", "SubmitCount", "10", 10},
      {"PLAT", "Param01", "59", 60},          {"PLAT", "Param01", "1441", 60},
      {"PLAT", "Param01", "1440", 1440},      {"PLAT", "Param01", "-1", 60},  // 65535, then 60
      {"PLAT", "Param01", "65596", 60},       // low 16 bits: 60
      {"PLAT", "Param01", "65636", 100},      // low 16 bits: 100
      {"PLAT", "Param02", "30", 60},          {"PLAT", "Param02", "2000", 60},
      {"PLAT", "Param02", "90", 90},          {"PLAT", "Param03", "2000", 60},
      {"PLAT", "Param03", "abc", 120},        // not a number: the default
      {"OTHER", "iReTrySendCount", "0", 1},   {"OTHER", "iReTrySendCount", "9", 3},
      {"OTHER", "iReTrySendCount", "2", 2},   {"OTHER", "iReTrySendCount", "256", 1},  // low byte 0
      {"OTHER", "iReTrySendCount", "259", 3},  // low byte 3
      {"OTHER", "iLogLevel", "-5", 0},        {"OTHER", "iLogLevel", "12", 7},
      {"OTHER", "iLogLevel", "7", 7},         {"OTHER", "iCacheReLoadTime", "24", 23},
      {"OTHER", "iCacheReLoadTime", "0", 1},  {"OTHER", "iCacheReLoadTime", "256", 1},
      {"OTHER", "iCacheReLoadTime", "-1", 23},  // 255, then 23
      {"PORT", "iSockPort_Gateway", "$A80D", 43021},
      {"PORT", "iSockPort_Device", " 5000 ", 5000},
      {"PORT", "iTimeout", "99999999999", 12000},  // does not fit 32 bits: the default
      {"DB", "iDBTimeOut", "0x1E", 30},
  };
  for (const auto& c : cases) {
    const TRunPara p = ReadFromText(std::string("[") + c.section + "]\n" + c.key + "=" + c.value + "\n");
    const std::map<std::string, long long> fields = {
        {"SubmitCount", p.iPlat_SubmitCount},        {"Param01", p.iPlat_intermeterreadval},
        {"Param02", p.iPlat_Updateeletime},          {"Param03", p.iPlat_Jumpcleartime},
        {"iReTrySendCount", p.iReTrySendCount},      {"iLogLevel", p.iLogLevel},
        {"iCacheReLoadTime", p.iCacheReLoadTime},    {"iSockPort_Gateway", p.iSockPort_Gateway},
        {"iSockPort_Device", p.iSockPort_Device},    {"iTimeout", p.iTimeout},
        {"iDBTimeOut", p.iDBTimeOut},
    };
    // A key added to the cases also needs an entry in the map above, since at() throws for an
    // unknown key.
    EXPECT_EQ(fields.at(c.key), c.expected) << c.key << "=" << c.value;
  }
}

// Runs over kLimitKeys, so a limit added to that table is covered without a change here. Both
// bounds are accepted as they are; one step outside either gives the default, not the nearest
// bound.
TEST(RunPara, EveryLimitKeepsItsRangeAndFallsBackToItsDefault) {
  const TLimitPara defaults;
  for (const TLimitKey& key : kLimitKeys) {
    const std::int32_t def = defaults.*key.field;
    const struct {
      // Wider than the 32-bit field, so that one below the low bound or one above the high bound
      // cannot overflow.
      long long value;
      std::int32_t expected;
    } cases[] = {{key.low, key.low}, {key.high, key.high}, {key.low - 1LL, def}, {key.high + 1LL, def}};
    for (const auto& c : cases) {
      const TRunPara p = ReadFromText("[LIMIT]\n" + std::string(key.name) + "=" + std::to_string(c.value) + "\n");
      EXPECT_EQ(p.Limits.*key.field, c.expected) << key.name << "=" << c.value;
    }
    // The default must lie in its own range, or the fallback would yield a value the reader
    // refuses when it is written in the file.
    EXPECT_GE(def, key.low) << key.name;
    EXPECT_LE(def, key.high) << key.name;
  }
}

TEST(RunPara, TextsAreReadWithoutRegardToCaseAndUnquoted) {
  // URL stands in both sections with different values, which shows that a key is looked up within
  // its section.
  const TRunPara p = ReadFromText("[plat]\nsn = \"P-001\"\nurl=https://example.test/api\n[ws]\nURL=ws://127.0.0.1:1/ws\n");
  EXPECT_EQ(p.sPlat_SN, "P-001");
  EXPECT_EQ(p.sPlat_URL, "https://example.test/api");
  EXPECT_EQ(p.sWS_Url, "ws://127.0.0.1:1/ws");
  EXPECT_EQ(p.sWS_Proxy, "");
  EXPECT_EQ(p.sPlat_Proxy, "");
  const TRunPara proxied =
      ReadFromText("[WS]\nProxy=http://10.0.0.5:3128\n[PLAT]\nproxy = direct\n");
  EXPECT_EQ(proxied.sWS_Proxy, "http://10.0.0.5:3128");
  EXPECT_EQ(proxied.sPlat_Proxy, "direct");
}

// A reader that fails at one key, as a file that breaks while it is being read.
class TFailingReader final : public TIniReader {
 public:
  explicit TFailingReader(std::string failAt) : fFailAt(std::move(failAt)) {}
  // Acts as a file holding only SN until the failing key is asked for. The section is ignored.
  // Numeric keys must come through here as well, or the failure at SubmitCount would not arise.
  std::string ReadString(std::string_view, std::string_view key, std::string_view def) const override {
    if (key == fFailAt) throw TIniError("read error at " + fFailAt);
    return std::string(key == "SN" ? "P-7" : def);
  }

 private:
  std::string fFailAt;
};

// Depends on the order in which ReadRunPara asks for its keys: the device port and SN before
// SubmitCount, iLogLevel after it. Moving a key across that point changes what is expected here.
TEST(RunPara, FailurePartWayKeepsWhatWasReadAndPropagates) {
  TRunPara p;
  EXPECT_THROW(ReadRunPara(TFailingReader("SubmitCount"), p), TIniError);
  EXPECT_EQ(p.iSockPort_Device, 43022);  // read before the failure
  EXPECT_EQ(p.sPlat_SN, "P-7");
  // Still the initial 0, not the default 10: after a failure, fields not reached have not been
  // given their defaults.
  EXPECT_EQ(p.iPlat_SubmitCount, 0);     // not reached
  EXPECT_EQ(p.iLogLevel, 0);
}

TEST(IniFile, WritingOneKeyKeepsTheRestOfTheFile) {
  test::TTempDir dir;
  const auto path = dir / "Config.INI";
  test::WriteFileBytes(path, "; comment kept\n[PLAT]\nSN=P-1\nDeviceVer=2024-01-01 00:00:00\n[OTHER]\niLogLevel=7\n");
  // The lower-case section name has to find the existing [PLAT]; the read below expects the new
  // value there.
  ASSERT_TRUE(TIniFile::WriteString(path, "plat", "DeviceVer", "2025-02-02 10:00:00"));
  // Param01 is not in the file yet, so this covers adding a key to a section that another section
  // follows.
  ASSERT_TRUE(TIniFile::WriteInteger(path, "PLAT", "Param01", 90));
  const std::string text = test::ReadFileBytes(path);
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));  // no byte-order mark
  EXPECT_NE(text.find("; comment kept"), std::string::npos);
  const TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("PLAT", "DeviceVer", ""), "2025-02-02 10:00:00");
  EXPECT_EQ(ini.ReadInteger("PLAT", "Param01", 0), 90);
  EXPECT_EQ(ini.ReadString("PLAT", "SN", ""), "P-1");
  EXPECT_EQ(ini.ReadInteger("OTHER", "iLogLevel", 0), 7);
  EXPECT_FALSE(std::filesystem::exists(dir / "Config.INI.tmp"));
}

TEST(IniFile, ConcurrentWritersOfOneFileLoseNoKey) {
  test::TTempDir dir;
  const auto path = dir / "Config.INI";
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop goes on changing t. Key ranges do
      // not overlap: thread 2 writes k200 to k224. A writer that saved an outdated copy of the
      // file would drop another's key.
      writers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) TIniFile::WriteInteger(path, "S", "k" + std::to_string(t * 100 + i), i);
      });
    }
  }
  // Read only after the block above has ended, where the jthread destructors join all four
  // writers.
  const TIniFile ini(path);
  for (int t = 0; t < 4; ++t) {
    // The fallback -1 is a value no thread writes; with 0, a lost k0 would pass unnoticed.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(ini.ReadInteger("S", "k" + std::to_string(t * 100 + i), -1), i);
  }
}

TEST(IniFile, AFolderInPlaceOfTheFileCannotBeRead) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir / "Config.INI");
  // The two directions report failure differently: opening for reading throws, while writing
  // returns false.
  EXPECT_THROW(TIniFile(dir / "Config.INI"), TIniError);
  EXPECT_FALSE(TIniFile::WriteString(dir / "Config.INI", "A", "b", "c"));
}

}  // namespace
}  // namespace vantrel
