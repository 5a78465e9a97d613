/*
 * Checks the command-line parser cli::_get_params, its number helpers _get_hex_arg and
 * _get_int_arg, and CommandsClass. parse turns each table case into an argv and runs the parser
 * against a display that records its messages. It then reads back the Parameters filled in, the
 * active Log packages, and argv as the parser left it. The cases pin down the syntax: one letter
 * per word, an argument in the next word or after "=" but never glued on, double-dash words and
 * their abbreviations, words that are silently dropped, and how non-options are moved. A rejected
 * value makes the result 1 without ending the parse.
 */
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Log.h"
#include "Parameters.h"

namespace {

// Keeps what the parser says to the user.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    // Messages kept in the order the parser reported them.
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *text) override { infos.emplace_back(text); }
    void error_message(const char *text) override { errors.emplace_back(text); }
};

// Everything one parse yields, gathered so that a case's check can look at all of it.
struct Parsed {
    int result;
    Parameters params;
    std::vector<std::string> errors;
    std::vector<std::string> argvAfter;
    unsigned packages; // debug packages switched on by the parse
};

// words is taken by value so that argv can point into its own strings, which stay alive through
// the call and through reading argv back afterwards.
Parsed parse(std::vector<std::string> words, const char *program = "/usr/bin/updater") {
    words.insert(words.begin(), program);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    RecordingDisplay display;
    Parsed out{};
    // Packages are cleared before and after the parse, so packages holds only what this parse
    // switched on and the next case starts with none. CloseCopy ends any debug log a case opened.
    Log::DeactivatePackage(~0u);
    out.result = cli::_get_params(display, static_cast<int>(words.size()), argv.data(), &out.params);
    out.packages = Log::Packages();
    Log::DeactivatePackage(~0u);
    Log::CloseCopy();
    out.errors = display.errors;
    // The parser reorders argv's pointers, so reading them back shows the order it left.
    for (size_t i = 0; i < words.size(); ++i)
        out.argvAfter.emplace_back(argv[i]);
    // No case expects an info message.
    EXPECT_TRUE(display.infos.empty());
    return out;
}

using Check = std::function<void(const Parsed &)>;

struct ParseCase {
    const char *name;
    std::vector<std::string> words;
    int result;
    std::vector<std::string> errors;
    Check check;
};

// True only when each listed command bit is set exactly when it is in bits.
bool onlyCommands(const Parameters &p, uint32_t bits) {
    const uint32_t all[] = {CMD_DISCOVER,    CMD_UPDATE, CMD_LIST_BUILDS, CMD_GET_BUILD,  CMD_INFO, CMD_CHECK_BIRD,
                            CMD_FINGERPRINT, CMD_Z,      CMD_GET_JWT,     CMD_LIST_LOCAL, CMD_HELP};
    for (uint32_t bit : all)
        if (p.commands.IsSet(bit) != ((bits & bit) != 0))
            return false;
    return true;
}

// Builds the exact text the parser reports for a rejected -t argument.
std::string transportError(const char *arg) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
             arg);
    return buffer;
}

// Each case holds its name, the words after the program name, the expected result, the exact error
// messages, and an optional check of the rest.
const ParseCase kCases[] = {
    {"Defaults",
     {},
     0,
     {},
     [](const Parsed &r) {
         const Parameters &p = r.params;
         EXPECT_TRUE(onlyCommands(p, 0));
         // With no words, transport is USB but not marked as given, and every other field keeps
         // its default.
         EXPECT_EQ(p.transport, TRANSPORT_USB);
         EXPECT_FALSE(p.transport_given);
         EXPECT_EQ(p.baud_rate, 115200u);
         EXPECT_EQ(p.server_url, std::string("http://") + kDefaultServerHost + "/cgi/u");
         EXPECT_EQ(p.log_file, "Updater.log");
         EXPECT_EQ(p.log_mode, "a+");
         EXPECT_TRUE(p.uei_bytes_load);
         EXPECT_TRUE(p.build.empty());
         // The program name is argv[0] after its last path separator.
         EXPECT_EQ(p.program_name, "updater");
     }},
    {"UnknownOptionDroppedSilently",
     {"-q", "-D"},
     0,
     {},
     [](const Parsed &r) { EXPECT_TRUE(onlyCommands(r.params, CMD_DISCOVER)); }},
    {"LettersAreNeverCombined",
     {"-DU"},
     0,
     {},
     [](const Parsed &r) { EXPECT_FALSE(r.params.commands.IsSet(kAnyCommand)); }},
    {"ArgumentIsNeverGlued",
     {"-d1234ABCD", "-B"},
     0,
     {},
     [](const Parsed &r) {
         // The glued "1234ABCD" is not taken as -d's argument, and the whole word is dropped with
         // no error.
         EXPECT_EQ(r.params.serial_number, 0u);
         EXPECT_TRUE(onlyCommands(r.params, CMD_LIST_BUILDS));
     }},
    {"ArgumentAfterEquals",
     {"-d=40F5849A", "-B"},
     0,
     {},
     [](const Parsed &r) {
         // With "-d=", the argument is the text after the equals sign.
         EXPECT_EQ(r.params.serial_number, 0x40F5849Au);
         EXPECT_TRUE(onlyCommands(r.params, CMD_LIST_BUILDS));
     }},
    {"SerialWithLowerCasePrefix",
     {"-d", "0x40f5849a"},
     0,
     {},
     [](const Parsed &r) { EXPECT_EQ(r.params.serial_number, 0x40F5849Au); }},
    {"SerialZeroRejected", {"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
    {"SerialWithNonHexRejected", {"-d", "12G4"}, 1, {"Invalid serial number obtained from argument [12G4]"}, nullptr},
    {"SerialPrefixOnlyRejected", {"-d", "0X"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
    {"SerialEmptyAfterEqualsRejected", {"-d="}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
    // Nine digits would otherwise wrap into another device's serial number.
    {"SerialWiderThan32BitsRejected",
     {"-d", "140F5849A"},
     1,
     {"Invalid serial number obtained from argument [140F5849A]"},
     nullptr},
    {"RejectionDoesNotStopParsing",
     {"-d", "0", "-B", "-d", "1"},
     1,
     {"Invalid serial number obtained from argument [0]"},
     [](const Parsed &r) {
         // A rejected -d sets the result to 1 but parsing goes on, and the later valid -d 1 is
         // kept.
         EXPECT_EQ(r.params.serial_number, 1u);
         EXPECT_TRUE(onlyCommands(r.params, CMD_LIST_BUILDS));
     }},
    {"ArgumentBeginningWithDashIsAnOption",
     {"-d", "-B"},
     0,
     {},
     [](const Parsed &r) {
         // The word after -d starts with a dash, so it is parsed as -B, and -d is left without an
         // argument.
         EXPECT_EQ(r.params.serial_number, 0u);
         EXPECT_TRUE(onlyCommands(r.params, CMD_LIST_BUILDS));
     }},
    {"MissingArgumentDropped", {"-B", "-d"}, 0, {}, [](const Parsed &r) { EXPECT_EQ(r.params.serial_number, 0u); }},
    {"UnwantedArgumentDropsOption",
     {"-B=1", "-e=x"},
     0,
     {},
     [](const Parsed &r) {
         // -B and -e take no argument, so "=..." after either one drops the whole word.
         EXPECT_TRUE(onlyCommands(r.params, 0));
         EXPECT_FALSE(r.params.echo_bytes);
     }},
    {"OverrideAbbreviated",
     {"-OVER"},
     0,
     {},
     [](const Parsed &r) {
         // Any leading part of OVERRIDE from one letter up sets override; a longer word is
         // unknown.
         EXPECT_TRUE(r.params.override);
         EXPECT_FALSE(r.params.commands.IsSet(kAnyCommand));
     }},
    {"OverrideShortestAbbreviation", {"-O"}, 0, {}, [](const Parsed &r) { EXPECT_TRUE(r.params.override); }},
    {"OverrideTooLongIsUnknown", {"-OVERRIDES"}, 0, {}, [](const Parsed &r) { EXPECT_FALSE(r.params.override); }},
    {"HelpAbbreviatedAndEndsParsing",
     {"--he", "-Y", "-d", "0"},
     0,
     {},
     [](const Parsed &r) {
         // Help ends parsing, so -Y and -d 0 after it raise no errors.
         EXPECT_TRUE(r.params.help);
         EXPECT_TRUE(onlyCommands(r.params, CMD_HELP));
     }},
    {"HelpBeforeDebugMask",
     {"-h", "-X", "1"},
     0,
     {},
     [](const Parsed &r) {
         EXPECT_TRUE(r.params.help);
         EXPECT_FALSE(r.params.debug_given);
         // The -X after help is never read, so no package is switched on.
         EXPECT_EQ(r.packages, 0u);
     }},
    {"DebugMaskBeforeHelp",
     {"-X", "1", "-H"},
     0,
     {},
     [](const Parsed &r) {
         EXPECT_TRUE(r.params.help);
         EXPECT_TRUE(r.params.debug_given);
         // The mask 1, given before help, is applied.
         EXPECT_EQ(r.packages, 1u);
     }},
    {"HelpAfterRejectionStillAccepts",
     {"-Y", "-h"},
     0,
     {"Unhandled command: [-Y]"},
     [](const Parsed &r) { EXPECT_TRUE(r.params.help); }},
    {"DashCountMustMatch",
     {"-help", "--h", "--B", "--"},
     0,
     {},
     [](const Parsed &r) {
         // --h is the only abbreviation here (of --help); the others are unknown.
         EXPECT_TRUE(r.params.help);
     }},
    // Abbreviations of the extension stay unknown, and --help's keep working beside it.
    {"DebugLogOnlyInFull",
     {"--debug", "x", "--d=y", "--debug-lo", "--h"},
     0,
     {},
     [](const Parsed &r) {
         // --debug-log is recognised only in full; --debug, --d=y and --debug-lo are all dropped.
         EXPECT_TRUE(r.params.debug_log.empty());
         EXPECT_TRUE(r.params.help);
     }},
    {"DebugLogLeftOutOfTheLoggedWords",
     {"stray", "--debug-log", "/dev/null", "-B", "--debug-log=/dev/null"},
     0,
     {},
     [](const Parsed &r) {
         // /dev/null opens, so no failure is recorded.
         EXPECT_EQ(r.params.debug_log, "/dev/null");
         EXPECT_FALSE(r.params.debug_log_failed);
         // Options come first. "stray" and every --debug-log word, with its argument, are moved
         // behind them in their original order.
         EXPECT_EQ(r.argvAfter, (std::vector<std::string>{"/usr/bin/updater", "-B", "stray", "--debug-log", "/dev/null",
                                                          "--debug-log=/dev/null"}));
     }},
    {"DebugLogThatCannotBeOpened",
     {"--debug-log=/nonexistent/debug.log", "-B"},
     0,
     {"Cannot open debug log file /nonexistent/debug.log: No such file or directory"},
     [](const Parsed &r) {
         // Failing to open the debug log reports an error but leaves the result at 0 and the other
         // options parsed.
         EXPECT_TRUE(r.params.debug_log_failed);
         EXPECT_TRUE(onlyCommands(r.params, CMD_LIST_BUILDS));
     }},
    {"SingleDashWordsAreUnknown",
     {"-he", "-", "--"},
     0,
     {},
     [](const Parsed &r) {
         // -he has one dash, so it is not an abbreviation of --help, and a bare "-" or "--" is not
         // an option.
         EXPECT_FALSE(r.params.help);
         EXPECT_TRUE(onlyCommands(r.params, 0));
     }},
    {"TransportLowerCaseRejected",
     {"-t", "usb"},
     1,
     {transportError("usb")},
     [](const Parsed &r) {
         // A rejected transport sets transport to 0 and still marks it as given.
         EXPECT_EQ(r.params.transport, 0u);
         EXPECT_TRUE(r.params.transport_given);
     }},
    {"TransportTcpip",
     {"-t", "TCPIP"},
     0,
     {},
     [](const Parsed &r) {
         // Only the start of the word is compared: "USBX" gives USB and "RECOVERY" gives RECOVER,
         // while "RECOVE" is too short.
         EXPECT_EQ(r.params.transport, TRANSPORT_TCPIP);
         EXPECT_TRUE(r.params.transport_given);
     }},
    {"TransportUsbPrefix",
     {"-t", "USBX"},
     0,
     {},
     [](const Parsed &r) { EXPECT_EQ(r.params.transport, TRANSPORT_USB); }},
    {"TransportRecover",
     {"-t=RECOVERY"},
     0,
     {},
     [](const Parsed &r) { EXPECT_EQ(r.params.transport, TRANSPORT_RECOVER); }},
    {"TransportRecoverNeedsSevenLetters", {"-t", "RECOVE"}, 1, {transportError("RECOVE")}, nullptr},
    {"UnhandledCommand", {"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
    {"BuildWithNonDigitIsZero",
     {"-b", "12x", "-G", "-d", "1"},
     0,
     {},
     [](const Parsed &r) {
         // A build with a non-digit becomes "0". The build is stored as decimal text, so leading
         // zeros are dropped.
         EXPECT_EQ(r.params.build, "0");
         EXPECT_TRUE(onlyCommands(r.params, CMD_GET_BUILD));
     }},
    {"BuildLeadingZerosDropped", {"-b", "0099"}, 0, {}, [](const Parsed &r) { EXPECT_EQ(r.params.build, "99"); }},
    {"BuildWiderThan32BitsIsZero",
     {"-b", "4294967296"},
     0,
     {},
     [](const Parsed &r) { EXPECT_EQ(r.params.build, "0"); }},
    {"DebugMaskLeftOverCharacters",
     {"-X", "12q", "-C"},
     0,
     {"Invalid format for \"-X\" parameter, unprocessed characters [q]"},
     [](const Parsed &r) {
         EXPECT_TRUE(r.params.debug_given);
         // Left-over characters reject the whole mask, so no package is switched on. The option
         // still counts as given, and parsing goes on to -C.
         EXPECT_EQ(r.packages, 0u);
         EXPECT_TRUE(onlyCommands(r.params, CMD_CHECK_BIRD));
     }},
    {"DebugMaskHex",
     {"-X", "0x30"},
     0,
     {},
     [](const Parsed &r) {
         // The mask accepts a 0x prefix and is activated in Log exactly as given.
         EXPECT_EQ(r.params.debug_mask, 0x30u);
         EXPECT_EQ(r.packages, 0x30u);
     }},
    {"DebugMaskDecimal", {"-X", "65536"}, 0, {}, [](const Parsed &r) { EXPECT_EQ(r.packages, 0x10000u); }},
    {"DebugMasksAccumulate", {"-X", "1", "-X", "0X20"}, 0, {}, [](const Parsed &r) { EXPECT_EQ(r.packages, 0x21u); }},
    {"UeiBytesOff", {"-m", "0"}, 0, {}, [](const Parsed &r) { EXPECT_FALSE(r.params.uei_bytes_load); }},
    {"UeiBytesOne", {"-m", "1x"}, 0, {}, [](const Parsed &r) { EXPECT_TRUE(r.params.uei_bytes_load); }},
    {"UeiBytesTrue", {"-m", "trueish"}, 0, {}, [](const Parsed &r) { EXPECT_TRUE(r.params.uei_bytes_load); }},
    {"UeiBytesOtherWord", {"-m", "yes"}, 0, {}, [](const Parsed &r) { EXPECT_FALSE(r.params.uei_bytes_load); }},
    {"BaudRate", {"-o", "9600"}, 0, {}, [](const Parsed &r) { EXPECT_EQ(r.params.baud_rate, 9600u); }},
    {"BaudRateNonDigitIsZero", {"-o", "96k"}, 0, {}, [](const Parsed &r) { EXPECT_EQ(r.params.baud_rate, 0u); }},
    {"RouterSerial",
     {"-r", "0XD272031D"},
     0,
     {},
     [](const Parsed &r) { EXPECT_EQ(r.params.router_serial, 0xD272031Du); }},
    {"RouterSerialRejected", {"-r", "zz"}, 1, {"Invalid router serial number obtained from argument [zz]"}, nullptr},
    {"TextParameters",
     {"-i", "/data", "-f", "a.bird", "-k", "x.log", "-l", "msg", "-s=/dev/ttyS0", "-u", "http://127.0.0.1:1/cgi/u"},
     0,
     {},
     [](const Parsed &r) {
         EXPECT_EQ(r.params.store_dir, "/data");
         EXPECT_EQ(r.params.bird_file, "a.bird");
         EXPECT_EQ(r.params.log_file, "x.log");
         EXPECT_EQ(r.params.history_message, "msg");
         EXPECT_EQ(r.params.serial_port, "/dev/ttyS0");
         EXPECT_EQ(r.params.server_url, "http://127.0.0.1:1/cgi/u");
     }},
    {"FlagsAndZ",
     {"-e", "-n", "-Z", "anything"},
     0,
     {},
     [](const Parsed &r) {
         EXPECT_TRUE(r.params.echo_bytes);
         EXPECT_TRUE(r.params.option_n);
         // -Z sets its own bit, which kAnyCommand includes.
         EXPECT_TRUE(onlyCommands(r.params, CMD_Z));
         EXPECT_TRUE(r.params.commands.IsSet(kAnyCommand));
     }},
    {"EveryCommandLetter",
     {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J"},
     0,
     {},
     [](const Parsed &r) {
         // Each of these letters sets its own command bit.
         EXPECT_TRUE(onlyCommands(r.params, CMD_LIST_BUILDS | CMD_LIST_LOCAL | CMD_DISCOVER | CMD_GET_BUILD | CMD_INFO |
                                                CMD_UPDATE | CMD_FINGERPRINT | CMD_CHECK_BIRD | CMD_GET_JWT));
     }},
    {"NonOptionsMovedBehindOptions",
     {"stray", "-B", "x", "-d", "1", "-t", "-C"},
     0,
     {},
     [](const Parsed &r) {
         // -t takes no argument here because the next word begins with a dash. "stray" and "x"
         // move behind all the options in their original order.
         EXPECT_EQ(r.argvAfter,
                   (std::vector<std::string>{"/usr/bin/updater", "-B", "-d", "1", "-t", "-C", "stray", "x"}));
     }},
};

// Named in failure output instead of a byte dump.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

// Runs once for each ParseCase in kCases.
class GetParams : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GetParams, Parses) {
    const ParseCase &c = GetParam();
    Parsed r = parse(c.words);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.errors, c.errors);
    if (c.check)
        c.check(r);
}

// The empty prefix, together with each case's name, forms the test names.
INSTANTIATE_TEST_SUITE_P(, GetParams, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(GetParamsLine, ProgramNameAfterLastSlashOrBackslash) {
    EXPECT_EQ(parse({}, "updater").params.program_name, "updater");
    EXPECT_EQ(parse({}, "./bin/updater").params.program_name, "updater");
    // Both slash and backslash separate directories.
    EXPECT_EQ(parse({}, "C:\\tools\\upd.exe").params.program_name, "upd.exe");
}

TEST(GetParamsLine, NoWordsAtAll) {
    Parameters params;
    RecordingDisplay display;
    // An argc of 0 with a null argv is accepted: the result is 0 and no command is set, not even
    // help.
    EXPECT_EQ(cli::_get_params(display, 0, nullptr, &params), 0);
    EXPECT_FALSE(params.commands.IsSet(kAnyCommand | CMD_HELP));
}

// One conversion: its text, base, expected value, and where end should point afterwards.
struct NumberCase {
    const char *text;
    int base;
    uint32_t value;
    long endOffset; // -1: end left as the caller set it
};

// Only plain digits of the base are accepted; a prefix, sign, space or foreign character gives 0
// and leaves end untouched. A value over 32 bits gives 0 with end at the end of the text, and
// leading zeros do not count toward the width.
const NumberCase kNumbers[] = {
    {"40f5849A", 16, 0x40F5849A, 8},
    {"FFFFFFFF", 16, 0xFFFFFFFF, 8},
    {"00000000FFFFFFFF", 16, 0xFFFFFFFF, 16},
    {"100000000", 16, 0, 9},
    {"", 16, 0, 0},
    {"12G4", 16, 0, -1},
    {"0x12", 16, 0, -1},
    {" 12", 16, 0, -1},
    {"-1", 16, 0, -1},
    {"0099", 10, 99, 4},
    {"4294967295", 10, 4294967295u, 10},
    {"4294967296", 10, 0, 10},
    {"12x", 10, 0, -1},
    {"+5", 10, 0, -1},
    {"1A", 10, 0, -1},
};

TEST(GetArg, ConvertsOnlyWholeDigitStrings) {
    for (const NumberCase &n : kNumbers) {
        // end starts at a local sentinel, so each case can tell whether the helper wrote it.
        char sentinel = 0;
        char *end = &sentinel;
        uint32_t v = n.base == 16 ? cli::_get_hex_arg(n.text, &end) : cli::_get_int_arg(n.text, &end);
        EXPECT_EQ(v, n.value) << n.text;
        if (n.endOffset < 0)
            EXPECT_EQ(end, &sentinel) << n.text;
        else
            EXPECT_EQ(end, n.text + n.endOffset) << n.text;
    }
}

TEST(GetArg, NullEndGivesZero) {
    EXPECT_EQ(cli::_get_hex_arg("1234", nullptr), 0u);
    // With no end pointer to report through, either helper gives 0.
    EXPECT_EQ(cli::_get_int_arg("1234", nullptr), 0u);
}

TEST(CommandsClass, IsSetTestsAnyBitOfAMask) {
    CommandsClass c;
    // No bit is set yet, so even a full mask tests false.
    EXPECT_FALSE(c.IsSet(0xFFFFFFFF));
    c.Set(CMD_LIST_LOCAL);
    EXPECT_TRUE(c.IsSet(kAnyCommand));
    EXPECT_TRUE(c.IsSet(CMD_LIST_LOCAL | CMD_DISCOVER));
    EXPECT_FALSE(c.IsSet(CMD_DISCOVER));
    CommandsClass help;
    help.Set(CMD_HELP);
    // kAnyCommand does not include CMD_HELP.
    EXPECT_FALSE(help.IsSet(kAnyCommand));
}

} // namespace
