/*
 * Turns the command line into a Parameters record. _get_params walks argv once and looks each dash
 * word up in a fixed option table, first by exact name and then by unique abbreviation. It passes
 * the entry and its argument, taken from "=value" or the next non-dash word, to the command,
 * parameter or extension handler chosen by the entry's kind. Handlers set bits in params->commands
 * or fields of params, and two act at once: -X switches log packages on and --debug-log opens its
 * copy file during the walk. Afterwards argv is rearranged in place into options, other words and
 * extension words, and all but the extension words are logged.
 */
#include "Parameters.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Log.h"

namespace {

// The kind picks the handler for an entry; KIND_END ends each table, so every loop over a table
// stops on it rather than on a count.
enum OptionKind { KIND_END = -1, KIND_HELP = 0, KIND_COMMAND = 1, KIND_PARAMETER = 2, KIND_EXTENSION = 3 };

struct OptionEntry {
    int kind;
    const char *text;
    int argument; // 0 none, 1 one argument
};

// Searched in order; handlers dispatch on the kind and the second character of text.
const OptionEntry kOptions[] = {
    {KIND_COMMAND, "-B", 0},   {KIND_COMMAND, "-L", 0},   {KIND_COMMAND, "-D", 0},        {KIND_COMMAND, "-G", 0},
    {KIND_COMMAND, "-I", 0},   {KIND_COMMAND, "-U", 0},   {KIND_COMMAND, "-OVERRIDE", 0}, {KIND_COMMAND, "-N", 0},
    {KIND_COMMAND, "-Y", 0},   {KIND_COMMAND, "-C", 0},   {KIND_COMMAND, "-J", 0},        {KIND_HELP, "-h", 0},
    {KIND_HELP, "-H", 0},      {KIND_PARAMETER, "-n", 0}, {KIND_PARAMETER, "-X", 1},      {KIND_PARAMETER, "-Z", 1},
    {KIND_PARAMETER, "-m", 1}, {KIND_PARAMETER, "-i", 1}, {KIND_PARAMETER, "-b", 1},      {KIND_PARAMETER, "-d", 1},
    {KIND_PARAMETER, "-t", 1}, {KIND_PARAMETER, "-f", 1}, {KIND_PARAMETER, "-r", 1},      {KIND_PARAMETER, "-s", 1},
    {KIND_PARAMETER, "-o", 1}, {KIND_PARAMETER, "-e", 0}, {KIND_PARAMETER, "-l", 1},      {KIND_PARAMETER, "-k", 1},
    {KIND_PARAMETER, "-u", 1}, {KIND_HELP, "--help", 0},  {KIND_END, nullptr, 0},
};

// Matched only in full, so an abbreviation keeps meaning what it meant without them.
const OptionEntry kExtensions[] = {{KIND_EXTENSION, "--debug-log", 1}, {KIND_END, nullptr, 0}};

// What --debug-log writes besides the -X packages: all but the per-byte wire dumps.
constexpr unsigned kDebugLogPackages = ~(DEBUG_Network_SR | DEBUG_NXPSerial_SR);

// Counts only the leading dashes, so "--help" gives 2 and "-" gives 1; an abbreviation must have
// the same count as the entry it matches.
size_t _leading_dashes(const std::string &text) {
    size_t n = 0;
    while (n < text.size() && text[n] == '-')
        ++n;
    return n;
}

// Exact match first; otherwise a unique proper beginning with at least one letter
// after the dashes. Null for unknown and ambiguous names.
const OptionEntry *_find_option(const std::string &name) {
    size_t dashes = _leading_dashes(name);
    for (const OptionEntry *e = kOptions; e->kind != KIND_END; ++e)
        if (name == e->text)
            return e;
    for (const OptionEntry *e = kExtensions; e->kind != KIND_END; ++e)
        if (name == e->text)
            return e;
    // A name made only of dashes, such as "-" or "--", would begin every entry with that many
    // dashes, so it is refused before the search.
    if (name.size() <= dashes)
        return nullptr;
    const OptionEntry *found = nullptr;
    int matches = 0;
    // Only kOptions is searched for abbreviations, so "--he" finds "--help" but "--deb" finds
    // nothing. Example: "-O" has one dash, and the only longer one-dash entry that begins with it
    // is "-OVERRIDE", so that entry is returned.
    for (const OptionEntry *e = kOptions; e->kind != KIND_END; ++e) {
        std::string text = e->text;
        // A name as long as the entry or longer cannot be a proper beginning of it; exact names
        // were handled above.
        if (_leading_dashes(text) != dashes || name.size() >= text.size())
            continue;
        if (text.compare(0, name.size(), name) == 0) {
            found = e;
            ++matches;
        }
    }
    // Two or more candidates leave the name unknown rather than picking one.
    return matches == 1 ? found : nullptr;
}

// text[1] is read only when text[0] is '0', so an empty or one-character string is never read past
// its terminator.
bool _has_hex_prefix(const char *text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Shared by -d and -r: a serial number in hex, with an optional 0x prefix; 0 is no serial.
bool _parse_serial(UpdaterDisplayInterface &display, const char *arg, uint32_t *out, bool router) {
    const char *text = arg;
    // The prefix must go before parsing, because _get_arg refuses any character that is not a hex
    // digit, and 'x' is not one.
    if (_has_hex_prefix(text)) {
        if (router)
            Log::log(DEBUG_Updater, "Discarding '0x' router serial number prefix\n");
        else
            Log::log(DEBUG_Updater, "Discarding '0x' serial number prefix\n");
        text += 2;
    }
    char *end = nullptr;
    *out = cli::_get_hex_arg(text, &end);
    // Zero is also the failure value of _get_hex_arg, so "0", empty text, a non-hex character and
    // a value over 32 bits are all reported as invalid here.
    if (*out != 0)
        return true;
    if (router)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid router serial number obtained from argument [%s]", text);
    else
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid serial number obtained from argument [%s]",
                        text);
    return false;
}

// Returns false when the option is rejected.
bool _handle_command(UpdaterDisplayInterface &display, const OptionEntry &entry, Parameters *params) {
    // Entries are told apart by their second character; "-OVERRIDE" lands on 'O'. An entry whose
    // character has no case below is reported and makes the line rejected.
    switch (entry.text[1]) {
    case 'B':
        params->commands.Set(CMD_LIST_BUILDS);
        break;
    case 'L':
        params->commands.Set(CMD_LIST_LOCAL);
        break;
    case 'D':
        params->commands.Set(CMD_DISCOVER);
        break;
    case 'G':
        params->commands.Set(CMD_GET_BUILD);
        break;
    case 'I':
        params->commands.Set(CMD_INFO);
        break;
    case 'U':
        params->commands.Set(CMD_UPDATE);
        break;
    case 'N':
        params->commands.Set(CMD_FINGERPRINT);
        break;
    case 'C':
        params->commands.Set(CMD_CHECK_BIRD);
        break;
    case 'J':
        params->commands.Set(CMD_GET_JWT);
        break;
    case 'O':
        params->override = true;
        break;
    default:
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", entry.text);
        return false;
    }
    return true;
}

void _handle_debug_mask(UpdaterDisplayInterface &display, const char *arg, Parameters *params) {
    // debug_given is set even when the mask turns out malformed.
    params->debug_given = true;
    char *end = nullptr;
    // strtoul in base 16 accepts the 0x prefix itself, so "0x11" and "17" both give 17.
    unsigned long mask = strtoul(arg, &end, _has_hex_prefix(arg) ? 16 : 10);
    // The parsed part is stored even when characters follow it, but packages are switched on only
    // when the whole argument is a number: "12abc" stores 12 and activates nothing.
    params->debug_mask = static_cast<uint32_t>(mask);
    if (end != nullptr && *end != '\0') {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", end);
        return;
    }
    // Activation happens during the walk, before any option later on the line is handled.
    Log::ActivatePackage(params->debug_mask);
}

bool _handle_parameter(UpdaterDisplayInterface &display, const OptionEntry &entry, const char *arg,
                       Parameters *params) {
    char *end = nullptr;
    switch (entry.text[1]) {
    case 'n':
        params->option_n = true;
        break;
    case 'e':
        params->echo_bytes = true;
        break;
    case 'X':
        _handle_debug_mask(display, arg, params);
        break;
    case 'Z':
        params->commands.Set(CMD_Z);
        break;
    case 'm':
        // Only a first character '1' or a leading "true" gives true, so "0", "false" or "yes" all
        // turn the default of true off.
        params->uei_bytes_load = arg[0] == '1' || strncmp(arg, "true", 4) == 0;
        break;
    case 'i':
        params->store_dir = arg;
        break;
    case 'f':
        params->bird_file = arg;
        break;
    case 'k':
        params->log_file = arg;
        break;
    case 'l':
        params->history_message = arg;
        break;
    case 's':
        params->serial_port = arg;
        break;
    case 'u':
        params->server_url = arg;
        break;
    case 'b':
        // A rejected number comes back as 0, so a bad -b value sets build to "0" rather than
        // leaving it empty.
        params->build = std::to_string(cli::_get_int_arg(arg, &end));
        break;
    case 'o':
        // Likewise a bad -o value sets baud_rate to 0.
        params->baud_rate = cli::_get_int_arg(arg, &end);
        break;
    case 'd':
        // The parse result is returned directly, so a bad serial number makes the line rejected.
        return _parse_serial(display, arg, &params->serial_number, false);
    case 'r':
        return _parse_serial(display, arg, &params->router_serial, true);
    case 't':
        params->transport_given = true;
        // Only prefixes are compared, so "TCPIP", as the message spells it, matches "TCP".
        if (strncmp(arg, "USB", 3) == 0) {
            params->transport = TRANSPORT_USB;
        } else if (strncmp(arg, "TCP", 3) == 0) {
            params->transport = TRANSPORT_TCPIP;
        } else if (strncmp(arg, "RECOVER", 7) == 0) {
            params->transport = TRANSPORT_RECOVER;
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", arg);
            // transport_given stays true while transport holds 0, which is none of the transport
            // values.
            params->transport = 0;
            return false;
        }
        break;
    default:
        break;
    }
    return true;
}

void _handle_extension(UpdaterDisplayInterface &display, const char *arg, Parameters *params) {
    // The name is kept even when opening fails; debug_log_failed carries the failure to the caller
    // and the walk goes on.
    params->debug_log = arg;
    if (!Log::OpenCopy(arg, kDebugLogPackages)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Cannot open debug log file %s: %s", arg,
                        strerror(errno));
        params->debug_log_failed = true;
    }
}

uint32_t _get_arg(const char *text, char **end, int base) {
    // Null input gives 0, the same value as rejected text.
    if (end == nullptr || text == nullptr)
        return 0;
    // Every character must be a digit of the base, so signs, spaces and a 0x prefix are refused
    // here although strtoul would accept them. Empty text passes this loop, and strtoul gives 0
    // for it.
    for (const char *p = text; *p != '\0'; ++p)
        if (base == 16 ? !isxdigit(static_cast<unsigned char>(*p)) : !isdigit(static_cast<unsigned char>(*p)))
            return 0;
    unsigned long value = strtoul(text, end, base);
    // A longer number must not wrap into another device's serial or another build.
    if (value > 0xFFFFFFFFul)
        return 0;
    return static_cast<uint32_t>(value);
}

} // namespace

namespace cli {

uint32_t _get_hex_arg(const char *text, char **end) { return _get_arg(text, end, 16); }

uint32_t _get_int_arg(const char *text, char **end) { return _get_arg(text, end, 10); }

int _get_params(UpdaterDisplayInterface &display, int argc, char **argv, Parameters *params) {
    // program_name is the part after the last '/' or '\\', so "C:\\tools/updater" gives "updater".
    if (argc > 0 && argv[0] != nullptr) {
        const char *name = argv[0];
        for (const char *p = argv[0]; *p != '\0'; ++p)
            if (*p == '/' || *p == '\\')
                name = p + 1;
        params->program_name = name;
    }

    int result = 0;
    std::vector<char *> options;
    std::vector<char *> set_aside;
    std::vector<char *> extensions;
    int i = 1;
    while (i < argc) {
        char *word = argv[i++];
        // A word without a leading dash, the empty word included, is set aside unless an option
        // below takes it as its argument.
        if (word[0] != '-') {
            set_aside.push_back(word);
            continue;
        }
        // first marks where this option's words begin in options, so an extension can move them
        // out again.
        const size_t first = options.size();
        // Unknown names and flags written with '=' stay in options, so they are logged but have no
        // effect.
        options.push_back(word);
        // Only the part before the first '=' is looked up: "-o=9600" gives the name "-o" and the
        // argument "9600".
        const char *equals = strchr(word, '=');
        const OptionEntry *entry =
            _find_option(equals ? std::string(word, static_cast<size_t>(equals - word)) : std::string(word));
        if (entry == nullptr)
            continue;
        const char *arg = nullptr;
        if (entry->argument == 0) {
            // A flag written as "-n=1" is dropped as a whole.
            if (equals != nullptr)
                continue;
        } else if (equals != nullptr) {
            arg = equals + 1;
        } else if (i < argc && argv[i][0] != '-') {
            arg = argv[i++];
            options.push_back(const_cast<char *>(arg));
        } else {
            continue; // the next word, if any, is examined as an option of its own
        }

        bool accepted = true;
        switch (entry->kind) {
        // Help ends the walk at once: argv is neither rearranged nor logged, and 0 is returned
        // even when an earlier option was rejected.
        case KIND_HELP:
            params->commands.Set(CMD_HELP);
            params->help = true;
            return 0;
        case KIND_COMMAND:
            accepted = _handle_command(display, *entry, params);
            break;
        case KIND_PARAMETER:
            accepted = _handle_parameter(display, *entry, arg, params);
            break;
        case KIND_EXTENSION:
            // Kept out of the words the log lists, so standard error reads as it does without them.
            extensions.insert(extensions.end(), options.begin() + static_cast<std::ptrdiff_t>(first), options.end());
            options.resize(first);
            _handle_extension(display, arg, params);
            break;
        default:
            break;
        }
        // A rejection does not stop the walk; later options are still applied, and result stays 1.
        if (!accepted)
            result = 1;
    }

    // Options first, then the words that were set aside, as the log shows them; extensions last.
    int slot = 1;
    for (char *word : options)
        argv[slot++] = word;
    for (char *word : set_aside)
        argv[slot++] = word;
    // Slot 1 onward receives every word after argv[0] exactly once, so listed covers argv[0], the
    // options and the set-aside words. Example: "prog -U foo --debug-log f.txt -s com3" (argc 7)
    // becomes prog, -U, -s, com3, foo, --debug-log, f.txt, and listed is 5, so logging stops after
    // foo.
    const int listed = argc - static_cast<int>(extensions.size());
    for (char *word : extensions)
        argv[slot++] = word;

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->program_name.c_str());
    for (int w = 0; w < listed; ++w)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[w]);
    return result;
}

} // namespace cli
