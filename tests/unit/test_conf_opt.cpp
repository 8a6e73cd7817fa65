/*
 * Checks how settings are loaded from and saved to two key=value files, CONF_TEMP_PATH and the
 * committed copy CONF_PATH, including failed and cut saves. Tests prepare the files, run the
 * start-up load through quiet_init, then compare the global conf_setting or the exact file text
 * with what render builds from factory_lines. The base fixture empties the directories before each
 * test and skips it outside the simulated box. It does not reset conf_setting, so a test loads
 * before it relies on those values.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conf_opt.h"
#include "test_core_box.h"

namespace {

using kv = std::vector<std::pair<std::string, std::string>>;

// The 49 lines of a factory configuration without provisioning file, in file order.
kv factory_lines(void) {
    // 19 lines here, 19 outputs from the loops and 11 in the tail make the 49. The order matters
    // because the tests compare whole files.
    kv out = {{"device_num", "00-00-00-00-00-01"},
              {"username", "admin"},
              {"password", ""},
              {"net_choice", "0"},
              {"ip_addr", "192.168.1.10"},
              {"mask", "255.255.255.0"},
              {"gateway", "192.168.1.1"},
              {"server_en", "0"},
              {"server_ip", ""},
              {"server_user", "rivozedo"},
              {"server_pass", ""},
              {"video_login", "1"},
              {"video_ipc_ip", "192.168.0.64"},
              {"video_ipc_user", "admin"},
              {"video_ipc_pass", ""},
              {"switch_en", "1"},
              {"switch_ip", "192.168.1.100"},
              {"sys_log_en", "0"},
              {"sys_log_server_ip", ""}};
    for (int i = 1; i <= 12; i++) out.push_back({"dc_12v_" + std::to_string(i), "0"});
    for (int i = 1; i <= 3; i++) out.push_back({"ac_24v_" + std::to_string(i), "0"});
    for (int i = 1; i <= 4; i++) out.push_back({"ac_220v_" + std::to_string(i), "0"});
    // Parities are stored as decimal character codes: 78 is 'N'.
    kv tail = {{"close_alarm_en", "0"}, {"rs232_baud", "115200"}, {"rs232_databit", "8"},
               {"rs232_parity", "78"},  {"rs232_stopbit", "1"},   {"rs485_baud", "115200"},
               {"rs485_databit", "8"},  {"rs485_parity", "78"},   {"rs485_stopbit", "1"},
               {"temperature_h", "60"}, {"temperature_l", "0"}};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Builds the expected file text, one key=value line per entry, with the values in changes
// replacing the defaults. A key in changes that lines does not hold is ignored, so a misspelt key
// silently leaves the default.
std::string render(const kv &lines, const std::map<std::string, std::string> &changes = {}) {
    std::string out;
    for (const auto &[key, value] : lines) {
        auto it = changes.find(key);
        out += key + "=" + (it == changes.end() ? value : it->second) + "\n";
    }
    return out;
}

class conf_test : public core_box_test {
   protected:
    // Both files with the same content, as a save leaves them.
    static void write_both(const std::string &text) {
        write_file(CONF_TEMP_PATH, text);
        write_file(CONF_PATH, text);
    }
    // Runs the start-up load and returns what it printed, so a test can search the text and the
    // test log stays short.
    static std::string quiet_init(void) {
        testing::internal::CaptureStdout();
        conf_seting_g_init();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(conf_test, FirstStartWritesTheFactoryFiles) {
    // A key count that differs from the program's stops the test here, before the long text
    // comparisons.
    ASSERT_EQ(factory_lines().size(), static_cast<size_t>(CONF_KEY_COUNT));
    quiet_init();
    EXPECT_EQ(read_file(CONF_PATH), render(factory_lines()));
    EXPECT_EQ(read_file(CONF_TEMP_PATH), render(factory_lines()));
    // With the factory device number no identity file is written, and no .new copy is left once
    // the settings are committed.
    EXPECT_FALSE(exists(MAC_ADDR_INFO_PATH));
    EXPECT_FALSE(exists("/cfg/config.new"));
    EXPECT_FALSE(exists("/cfg/config.temp.new"));

    EXPECT_STREQ(conf_setting.mac_addr, "00:00:00:00:00:01");
    // The fields from here to reclosing_parity have no line in the factory text, so the file
    // comparison above does not cover them.
    EXPECT_STREQ(conf_setting.sys_version, "1.1.1.1");
    EXPECT_EQ(conf_setting.server_port, 5678);
    EXPECT_EQ(conf_setting.switch_port, 7778);
    EXPECT_EQ(conf_setting.ext_dc12_en, 1);
    EXPECT_EQ(conf_setting.ext_ac24_en, 0);
    EXPECT_EQ(conf_setting.uart_select, 0);
    EXPECT_EQ(conf_setting.reclosing_baud, 9600);
    EXPECT_EQ(conf_setting.reclosing_parity, 'N');
    EXPECT_EQ(conf_setting.rs485_parity, 'N');
}

TEST_F(conf_test, ProvisioningValuesAreTheDefaultsAndNeverPrinted) {
    const char *secrets[] = {"10.9.8.7", "0123456789abcdef", "q12345678", "5f933566e6a228758725650790720349"};
    write_file(CONF_PROVISION_LOCAL_PATH,
               std::string("; factory values\nserver_ip=") + secrets[0] + "\nserver_pass=" + secrets[1] +
                   "\nvideo_ipc_pass=" + secrets[2] + "\npassword=" + secrets[3] + "\n");
    std::string out = quiet_init();
    EXPECT_STREQ(conf_setting.server_ip, secrets[0]);
    EXPECT_STREQ(conf_setting.server_pass, secrets[1]);
    EXPECT_STREQ(conf_setting.video_ipc_pass, secrets[2]);
    EXPECT_STREQ(conf_setting.password, secrets[3]);
    // The values do reach the saved file below, but none of them may appear in the console text.
    for (const char *s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << out;
    EXPECT_EQ(read_file(CONF_PATH), render(factory_lines(), {{"server_ip", secrets[0]},
                                                             {"server_pass", secrets[1]},
                                                             {"video_ipc_pass", secrets[2]},
                                                             {"password", secrets[3]}}));

    // A saved configuration overrides them.
    write_both(render(factory_lines(), {{"server_ip", "1.1.1.1"}}));
    // The saved files hold server_pass with an empty value. A key that is present wins even when
    // empty, so the provisioned password does not come back.
    quiet_init();
    EXPECT_STREQ(conf_setting.server_ip, "1.1.1.1");
    EXPECT_STREQ(conf_setting.server_pass, "");
}

TEST_F(conf_test, IdentityFromTheConfigurationIsKeptInItsOwnFile) {
    write_both(render(factory_lines(), {{"device_num", "00-11-22-33-44-55"}, {"temperature_l", "-5"}}));
    std::string out = quiet_init();
    EXPECT_STREQ(conf_setting.device_num, "00-11-22-33-44-55");
    EXPECT_STREQ(conf_setting.mac_addr, "00:11:22:33:44:55");
    EXPECT_EQ(read_file(MAC_ADDR_INFO_PATH), "device_num=00-11-22-33-44-55\n");
    // The load prints the temperature limits, high before low, so this also shows that the sign of
    // -5 survives.
    EXPECT_NE(out.find("60 -5 \n"), std::string::npos) << out;
    EXPECT_NE(access(MAC_ADDR_INFO_NEW_PATH, F_OK), 0) << "committed whole";

    // A new copy that cannot be written keeps the identity the file holds.
    ASSERT_EQ(mkdir(MAC_ADDR_INFO_NEW_PATH, 0700), 0);
    strcpy(conf_setting.device_num, "00-99-99-99-99-99");
    EXPECT_EQ(sys_info_update(1), -1);
    EXPECT_EQ(read_file(MAC_ADDR_INFO_PATH), "device_num=00-11-22-33-44-55\n");
    rmdir(MAC_ADDR_INFO_NEW_PATH);
}

TEST_F(conf_test, IdentityRestoredWhenTheConfigurationWasReset) {
    // The configuration is back to the factory number while the identity file still holds the real
    // one. The identity file wins in memory, for device_num and for the mac_addr derived from it.
    write_both(render(factory_lines()));
    write_file(MAC_ADDR_INFO_PATH, "device_num=00-11-22-33-44-55\n");
    quiet_init();
    EXPECT_STREQ(conf_setting.device_num, "00-11-22-33-44-55");
    EXPECT_STREQ(conf_setting.mac_addr, "00:11:22:33:44:55");
    EXPECT_EQ(read_file(CONF_PATH), render(factory_lines()));  // until the next save
    EXPECT_EQ(read_file(MAC_ADDR_INFO_PATH), "device_num=00-11-22-33-44-55\n");
}

// Numbers are read from their leading decimal digits, then cut to the field: 300 - 256 = 44, and
// -1 becomes 255 in one byte. A letter gives 0, so even parity has to be written as 69, not E.
// Text is cut to 31 characters, and a server_port line has no effect.
TEST_F(conf_test, FileValuesAreConvertedToTheFieldWidth) {
    const std::string user40(40, 'u');
    struct {
        std::string file;
        std::function<void()> check;
    } cases[] = {
        {"rs232_parity=69\n", [] { EXPECT_EQ(conf_setting.rs232_parity, 'E'); }},
        {"rs232_parity=E\n", [] { EXPECT_EQ(conf_setting.rs232_parity, 0); }},
        {"net_choice=300\n", [] { EXPECT_EQ(conf_setting.net_choice, 44); }},
        {"net_choice=-1\n", [] { EXPECT_EQ(conf_setting.net_choice, 255); }},
        {"server_user=" + user40 + "\n",
         [&] { EXPECT_EQ(std::string(conf_setting.server_user), user40.substr(0, 31)); }},
        {"server_port=1\n", [] { EXPECT_EQ(conf_setting.server_port, 5678); }},
        {"temperature_h=  +45abc\ntemperature_l=-12.5\n",
         [] {
             // Leading blanks, a plus sign and trailing text are accepted, and a fraction is
             // dropped: -12.5 gives -12.
             EXPECT_EQ(conf_setting.temperature_h, 45);
             EXPECT_EQ(conf_setting.temperature_l, -12);
         }},
        {"temperature_h=hot\n", [] { EXPECT_EQ(conf_setting.temperature_h, 0); }},
        {"rs485_baud=9600\n",
         [] {
             EXPECT_EQ(conf_setting.rs485_baud, 9600);
             EXPECT_EQ(conf_setting.rs232_baud, 115200);  // missing key keeps its default
         }},
        {"dc_12v_10=1\ndc_12v_1=0\n",
         [] {
             EXPECT_EQ(conf_setting.dc_12v_10, 1);
             EXPECT_EQ(conf_setting.dc_12v_1, 1);  // substring match: the dc_12v_10 line comes first
         }},
    };
    // Both files hold only the lines of the case. The load puts the other fields back to their
    // defaults, so one case does not affect the next.
    for (const auto &c : cases) {
        write_both(c.file);
        quiet_init();
        SCOPED_TRACE(c.file);
        c.check();
    }
}

TEST_F(conf_test, WithoutCommittedCopyTheDefaultsReplaceTheTemporaryFile) {
    // The 99 must not survive: without a committed copy beside it, the temporary file is not
    // loaded.
    write_file(CONF_TEMP_PATH, render(factory_lines(), {{"temperature_h", "99"}}));
    quiet_init();
    EXPECT_EQ(conf_setting.temperature_h, 60);
    EXPECT_EQ(read_file(CONF_TEMP_PATH), render(factory_lines()));
    EXPECT_EQ(read_file(CONF_PATH), render(factory_lines()));
}

TEST_F(conf_test, MissingTemporaryFileLoadsTheCommittedCopy) {
    // 70 differs from the default 60, so the value can only have come from the committed copy.
    write_file(CONF_PATH, render(factory_lines(), {{"temperature_h", "70"}}));
    quiet_init();
    EXPECT_EQ(conf_setting.temperature_h, 70);
    EXPECT_FALSE(exists(CONF_TEMP_PATH));  // nothing is written until the next save
}

TEST_F(conf_test, SaveWritesBothFilesAlike) {
    quiet_init();
    // One changed value of each kind: text, output switch, character code and negative number.
    strcpy(conf_setting.username, "op");
    conf_setting.dc_12v_12 = 1;
    conf_setting.rs485_parity = 'O';
    conf_setting.temperature_l = -20;
    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_opt_setting_update(1), 0);
    EXPECT_EQ(conf_opt_setting_update(7), 0);  // does nothing
    testing::internal::GetCapturedStdout();
    const std::string expected =
        render(factory_lines(),
               {{"username", "op"}, {"dc_12v_12", "1"}, {"rs485_parity", "79"}, {"temperature_l", "-20"}});
    EXPECT_EQ(read_file(CONF_TEMP_PATH), expected);
    EXPECT_EQ(read_file(CONF_PATH), expected);

    // Loads the saved text again: 79 must come back as the character 'O', and -20 must keep its
    // sign.
    quiet_init();
    EXPECT_STREQ(conf_setting.username, "op");
    EXPECT_EQ(conf_setting.rs485_parity, 'O');
    EXPECT_EQ(conf_setting.temperature_l, -20);
}

TEST_F(conf_test, FailedSaveKeepsTheCommittedCopies) {
    quiet_init();
    // The first start wrote the same text to both files, so this one copy serves for both
    // comparisons.
    const std::string committed = read_file(CONF_PATH);
    conf_setting.temperature_h = 80;
    ASSERT_EQ(mkdir("/cfg/config.temp.new", 0755), 0);  // the temporary file cannot be written
    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_opt_setting_update(1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // A save writes the temporary file first and the committed copy second. When the first step
    // fails the second must not go ahead, so both keep the old text.
    EXPECT_EQ(read_file(CONF_PATH), committed);
    EXPECT_EQ(read_file(CONF_TEMP_PATH), committed);
    // Said once, after the messages of the failed writes.
    const std::string dropped =
        "settings save not committed: /cfg/config and /cfg/config.temp keep the "
        "previous settings\r\n";
    // The first check puts the message at the very end of the output, the second makes it the only
    // one.
    EXPECT_EQ(out.size() - out.rfind(dropped), dropped.size()) << out;
    EXPECT_EQ(out.find(dropped), out.rfind(dropped)) << out;

    // The temporary file committed, the copy not: the next start loads the new settings.
    rmdir("/cfg/config.temp.new");
    // Now the first step succeeds and the second fails. temperature_h is still 80 in memory from
    // the attempt above.
    ASSERT_EQ(mkdir("/cfg/config.new", 0755), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_opt_setting_update(1), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "settings save not committed to /cfg/config: only /cfg/config.temp holds it\r\n");
    EXPECT_EQ(read_file(CONF_PATH), committed);
    EXPECT_NE(read_file(CONF_TEMP_PATH), committed);
    quiet_init();
    EXPECT_EQ(conf_setting.temperature_h, 80);
}

// The settings hold the passwords and the admin digest: private from the first start on,
// whatever the creation mask, and an older firmware's readable files become private at a save.
TEST_F(conf_test, SettingsFilesArePrivate) {
    // Under mask 022 a file created with the usual 0666 would end up as 0644, so 0600 shows that
    // the code asks for the private mode itself.
    with_umask(022, [] {
        quiet_init();
        EXPECT_EQ(mode_of(CONF_PATH), 0600u);
        EXPECT_EQ(mode_of(CONF_TEMP_PATH), 0600u);

        // The two .new paths play leftovers of an unfinished save: their 0644 must not carry over
        // to the settings files.
        for (const char *path : {CONF_PATH, CONF_TEMP_PATH, "/cfg/config.new", "/cfg/config.temp.new"}) {
            write_file(path, render(factory_lines()));
            chmod(path, 0644);
        }
        quiet_init();
        testing::internal::CaptureStdout();
        EXPECT_EQ(conf_opt_setting_update(1), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(mode_of(CONF_PATH), 0600u);
        EXPECT_EQ(mode_of(CONF_TEMP_PATH), 0600u);
    });
}

// Power lost during a save: whatever prefix of the temporary file survived, the next start
// has every committed setting.
TEST_F(conf_test, CutTemporaryFileLosesNoCommittedSetting) {
    // Seven values differ from the defaults, from the first line of the file to the last, so a key
    // lost in a cut would show up as a default in the saved text.
    const std::string committed = render(factory_lines(), {{"device_num", "00-11-22-33-44-55"},
                                                           {"server_ip", "10.1.2.3"},
                                                           {"dc_12v_5", "1"},
                                                           {"ac_220v_4", "1"},
                                                           {"rs232_baud", "9600"},
                                                           {"temperature_h", "55"},
                                                           {"temperature_l", "-10"}});
    // Differs from committed in all seven values, so anything taken from the unfinished .new file
    // would show as well.
    const std::string newer = render(factory_lines(), {{"temperature_l", "-11"}});
    // Runs from an empty file (cut 0) to one that lacks only its last newline.
    for (size_t cut = 0; cut < committed.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // The cut copy as an earlier firmware could leave it, and a cut save in progress.
        write_file(CONF_PATH, committed);
        write_file(CONF_TEMP_PATH, committed.substr(0, cut));
        write_file("/cfg/config.temp.new", newer.substr(0, cut));
        // Loading and then saving writes the loaded settings out as text, so the comparison with
        // committed checks all the keys at once.
        quiet_init();
        testing::internal::CaptureStdout();
        ASSERT_EQ(conf_opt_setting_update(1), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(read_file(CONF_PATH), committed);
        ASSERT_EQ(read_file(CONF_TEMP_PATH), committed);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(conf_test, SaveCutBeforeTheCommittedCopyLoadsTheNewerSettings) {
    // The temporary file was replaced, the committed copy not yet.
    write_file(CONF_PATH, render(factory_lines(), {{"temperature_h", "50"}}));
    // Both files are complete here. The temporary one is written first in a save, so when they
    // differ it is the newer and wins.
    write_file(CONF_TEMP_PATH, render(factory_lines(), {{"temperature_h", "51"}}));
    quiet_init();
    EXPECT_EQ(conf_setting.temperature_h, 51);
}

// A plain TEST without the box fixture, so it also runs outside the simulated box.
TEST(conf_helpers, DevToMacAndOutputIndexes) {
    char text[32] = "001122334455";
    // The result is the length of the text, 12 here and 6 for a-b--c, not the number of characters
    // replaced. The text is changed in place.
    EXPECT_EQ(dev_to_mac(text, '-', ':'), 12);
    EXPECT_STREQ(text, "001122334455");
    char dashed[32] = "a-b--c";
    EXPECT_EQ(dev_to_mac(dashed, '-', ':'), 6);
    EXPECT_STREQ(dashed, "a:b::c");

    // Outputs are numbered from 1. Zero and numbers past the last one give null, so a caller has
    // to test the pointer before using it.
    EXPECT_EQ(conf_dc_12v(1), &conf_setting.dc_12v_1);
    EXPECT_EQ(conf_dc_12v(12), &conf_setting.dc_12v_12);
    EXPECT_EQ(conf_dc_12v(0), nullptr);
    EXPECT_EQ(conf_dc_12v(13), nullptr);
    EXPECT_EQ(conf_ac_24v(3), &conf_setting.ac_24v_3);
    EXPECT_EQ(conf_ac_24v(4), nullptr);
    EXPECT_EQ(conf_ac_220v(4), &conf_setting.ac_220v_4);
    EXPECT_EQ(conf_ac_220v(5), nullptr);
}

}  // namespace
