#include "mistyped.h"

#include <algorithm>
#include <vector>

namespace cli {

namespace {

std::string join(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Single-character edits that turn one word into the other.
size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The option of `command` that `typed` most likely meant: the only one it
// begins, or one a letter away (two for a longer word); empty when none is
// near.
std::string nearestOption(const CLI::App &command, const std::string &typed)
{
    std::string best;
    size_t bestDistance = typed.size() > 6 ? 3 : 2;
    std::vector<std::string> prefixed;
    for (const CLI::Option *option : command.get_options()) {
        for (const std::string &name : option->get_lnames()) {
            const std::string full = "--" + name;
            const size_t distance = editDistance(typed, full);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = full;
            }
            if (typed.size() >= 4 && full.compare(0, typed.size(), typed) == 0)
                prefixed.push_back(full);
        }
    }
    return prefixed.size() == 1 ? prefixed.front() : best;
}

} // namespace

// What the command line held that no option of its command takes, said as
// such with the option it was likely meant for: "--setting is not an option
// of gatecam-cli record (did you mean --settings?)". Words that are no
// option are listed as the parser lists them, with the commands where one
// is expected. None when nothing was left over.
std::optional<std::string> unexpectedText(const CLI::App &app)
{
    // Each command named, from the program on, keeps what it did not take.
    const CLI::App *command = &app;
    std::string path = app.get_name();
    std::vector<std::string> parts;
    while (command) {
        const std::vector<std::string> left = command->remaining(false);
        std::vector<std::string> words, options;
        for (const std::string &word : left)
            (word.size() < 2 || word[0] != '-' ? words : options).push_back(word);
        const std::vector<const CLI::App *> commands =
            command->get_subcommands([](const CLI::App *) { return true; });
        const std::string notExpected =
            "The following argument" + std::string(words.size() > 1 ? "s were" : " was") + " not expected: ";
        if (!words.empty() && !commands.empty()) {
            // A word where a command goes: the options after a command that
            // is not one are not its options either.
            std::string names;
            for (const CLI::App *c : commands)
                names += (names.empty() ? "" : ", ") + c->get_name();
            parts.push_back(notExpected + join(words) + " (" + path + " takes a command: " + names + ")");
            break;
        }
        for (const std::string &word : options) {
            const std::string option = word.substr(0, word.find('='));
            const std::string meant = nearestOption(*command, option);
            parts.push_back(option + " is not an option of " + path +
                            (meant.empty() ? std::string() : " (did you mean " + meant + "?)"));
        }
        // A word after an option that is not one is most likely its value.
        if (options.empty() && !words.empty())
            parts.push_back(notExpected + join(words));
        const std::vector<const CLI::App *> named =
            command->get_subcommands([](const CLI::App *a) { return a->parsed(); });
        command = named.empty() ? nullptr : named.front();
        if (command)
            path += " " + command->get_name();
    }
    if (parts.empty())
        return std::nullopt;
    std::string text;
    for (const std::string &part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

} // namespace cli
