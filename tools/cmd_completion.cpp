// zubpng completion bash|zsh: shell completion written from the command
// and option tables, so the scripts offer exactly what the parser takes.
// The build writes both and installs them; `eval "$(zubpng completion
// bash)"` serves a shell of one's own.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"

namespace zubtool {

namespace {

// A value written as choices ("pbm|pgm|ppm", "4|8"), or empty for a free
// one ("N", "URL", "N|X,Y").
std::vector<std::string> Choices(const char* value)
{
    // Splits on '|' and gives up on the whole value at the first uppercase letter or comma, since
    // those mark a placeholder. "4|8" gives {4, 8}; "N|X,Y" gives an empty list at its first
    // character. A null value, an option that takes none, also gives an empty list.
    std::vector<std::string> words;
    if (!value)
        return words;
    std::string word;
    for (const char* p = value;; ++p) {
        // The terminating zero counts as a separator too, so the last word is pushed before the
        // loop ends.
        if (*p == '|' || *p == 0) {
            words.push_back(word);
            word.clear();
            if (*p == 0)
                break;
            continue;
        }
        if (std::isupper(static_cast<unsigned char>(*p)) || *p == ',')
            return {};
        word += *p;
    }
    // One lowercase word with no '|' is not a choice, so it is reported as free.
    return words.size() > 1 ? words : std::vector<std::string>{};
}

// Only the exact word PATH gets file names; any other free value, such as URL, is completed with
// nothing.
bool IsPath(const char* value) { return value && std::string(value) == "PATH"; }

// Both shells split the result at spaces again, so a word must not contain one.
std::string Join(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// The operand words a command takes instead of files ("cache path|list|clear").
std::vector<std::string> OperandWords(const Command& c)
{
    // Everything after the first space of the synopsis is the operand: "completion bash|zsh" gives
    // {bash, zsh}, while "check SOURCE..." gives nothing because of its capitals. Callers then
    // fall back to file names, unless the command takes no operands.
    std::string synopsis = c.synopsis;
    size_t space = synopsis.find(' ');
    if (space == std::string::npos)
        return {};
    std::string operand = synopsis.substr(space + 1);
    std::vector<std::string> words = Choices(operand.c_str());
    return words;
}

// Both spellings of each option the command takes. An empty command name asks for the options that
// may stand before any command.
std::vector<std::string> OptionsOf(const char* command)
{
    std::vector<std::string> names;
    for (const OptionRow& row : OptionRows()) {
        if (!row.takenBy(row.name, command))
            continue;
        names.push_back(row.name);
        if (row.shortName)
            names.push_back(row.shortName);
    }
    return names;
}

std::string Bash()
{
    const std::vector<const Command*> commands = AllCommands();
    // names holds the words offered where a command is expected; valued holds both spellings of
    // every option that is followed by a value.
    std::vector<std::string> names, valued;
    for (const Command* c : commands)
        names.push_back(c->name);
    names.push_back("help");
    for (const OptionRow& row : OptionRows())
        if (row.value) {
            valued.push_back(row.name);
            if (row.shortName)
                valued.push_back(row.shortName);
        }
    std::string s =
        "# bash completion for zubpng (written by 'zubpng completion bash' from its\n"
        "# command and option tables)\n"
        "_zubpng()\n"
        "{\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local command='' i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in\n";
    // The script looks for the command among the words before the cursor and must step over option
    // values, or in "zubpng --base URL check" it would take URL for the command. This arm has to
    // precede the "-*" arm, because the first matching pattern wins. With no such option the arm
    // is left out, since an empty pattern would be a syntax error.
    if (!valued.empty()) {
        std::string alternatives;
        for (const std::string& v : valued)
            alternatives += (alternatives.empty() ? "" : "|") + v;
        s += "            " + alternatives + ") ((i++)) ;;\n";
    }
    s += "            -*) ;;\n"
         "            *) command=${COMP_WORDS[i]}; break ;;\n"
         "        esac\n"
         "    done\n"
         "    case $prev in\n";
    // When the word before the cursor is an option awaiting a value, its arm answers and returns,
    // so neither command words nor file names are mixed in. A free value clears COMPREPLY and
    // offers nothing.
    for (const OptionRow& row : OptionRows()) {
        if (!row.value)
            continue;
        std::string pattern = std::string(row.name) + (row.shortName ? std::string("|") + row.shortName : "");
        std::vector<std::string> choices = Choices(row.value);
        if (!choices.empty())
            s += "        " + pattern + ") COMPREPLY=($(compgen -W '" + Join(choices) + "' -- \"$cur\")); return ;;\n";
        else if (IsPath(row.value))
            s += "        " + pattern + ") compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
        else
            s += "        " + pattern + ") COMPREPLY=(); return ;;\n";
    }
    // An empty command means none has been typed before the cursor, so command names are offered
    // along with the general options.
    s += "    esac\n"
         "    local options words=''\n"
         "    case $command in\n"
         "        '') options='" + Join(OptionsOf("")) + "'\n"
         "            words='" + Join(names) + "' ;;\n"
         "        help) words='" + Join(names) + "' ;;\n";
    for (const Command* c : commands) {
        s += "        " + std::string(c->name) + ") options='" + Join(OptionsOf(c->name)) + "'";
        std::vector<std::string> words = OperandWords(*c);
        // In the script an empty words means file names. A command without operands therefore gets
        // a single space: it passes the -n test, yet compgen finds no word in it.
        if (!words.empty())
            s += "\n            words='" + Join(words) + "'";
        else if (c->maxOperands == 0)
            s += "\n            words=' '";
        s += " ;;\n";
    }
    s += "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "    elif [[ -n $words ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "    else\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    fi\n"
         "}\n"
         "complete -F _zubpng zubpng\n";
    return s;
}

// Text inside a zsh option description: no brackets, colons or quotes.
std::string ZshText(const char* text)
{
    // The text lands inside a single-quoted string, so a quote is written as '\'': close, escaped
    // quote, reopen. Brackets and colons would end a field of the spec. Null text gives an empty
    // string.
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p == '[' || *p == ']')
            out += *p == '[' ? '(' : ')';
        else if (*p == ':')
            out += " -";
        else if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    return out;
}

// One _arguments spec. A row -x, --xx with value "4|8" and help "h" becomes '(-x
// --xx)'{-x,--xx}'[h]:4|8:(4 8)'. The braces stay outside the quotes so that zsh expands them into
// two specs, and the list in parentheses stops either spelling being offered once one is present.
std::string ZshSpec(const OptionRow& row)
{
    std::string action;
    if (row.value) {
        std::vector<std::string> choices = Choices(row.value);
        std::string what = ZshText(row.value);
        // The action after the second colon is a word list, _files, or a lone space, which tells
        // zsh that a value is required but has no matches to offer.
        if (!choices.empty())
            action = ":" + what + ":(" + Join(choices) + ")";
        else if (IsPath(row.value))
            action = ":" + what + ":_files";
        else
            action = ":" + what + ": ";
    }
    std::string help = row.help ? "[" + ZshText(row.help) + "]" : "";
    if (row.shortName)
        return "'(" + std::string(row.shortName) + " " + row.name + ")'{" + row.shortName + "," + row.name + "}'" +
               help + action + "'";
    return "'" + std::string(row.name) + help + action + "'";
}

std::string Zsh()
{
    const std::vector<const Command*> commands = AllCommands();
    // The #compdef tag has to be the first line for zsh's completion system to pick the file up.
    std::string s =
        "#compdef zubpng\n"
        "# zsh completion for zubpng (written by 'zubpng completion zsh' from its\n"
        "# command and option tables)\n"
        "_zubpng()\n"
        "{\n"
        "    local curcontext=$curcontext state line\n"
        "    typeset -A opt_args\n"
        "    local -a commands\n"
        "    commands=(\n";
    for (const Command* c : commands)
        s += "        '" + std::string(c->name) + ":" + ZshText(c->summary) + "'\n";
    s += "        'help:describe a command'\n"
         "    )\n"
         "    _arguments -C \\\n";
    for (const OptionRow& row : OptionRows())
        if (row.takenBy(row.name, ""))
            s += "        " + ZshSpec(row) + " \\\n";
    // The two colons after '*' narrow the words to the command and what follows it, so the
    // _arguments call of each command below counts its operands from 1.
    s += "        '1:command:->command' '*::argument:->argument'\n"
         "    case $state in\n"
         "        command) _describe -t commands 'zubpng command' commands ;;\n"
         "        argument)\n"
         "            case $line[1] in\n"
         "                help) _describe -t commands 'zubpng command' commands ;;\n";
    for (const Command* c : commands) {
        s += "                " + std::string(c->name) + ") _arguments \\\n";
        for (const OptionRow& row : OptionRows())
            if (row.takenBy(row.name, c->name))
                s += "                    " + ZshSpec(row) + " \\\n";
        // Each option line above ends in a backslash, so whichever branch runs must finish the
        // _arguments call and close the arm with ";;".
        std::vector<std::string> words = OperandWords(*c);
        if (!words.empty())
            s += "                    '1:operand:(" + Join(words) + ")' ;;\n";
        else if (c->maxOperands == 0)
            s += "                    ;;\n";
        else
            s += "                    '*:file:_files' ;;\n";
    }
    // The closing call matters when the file is autoloaded: the first use runs the file's body,
    // which defines the function and then has to call it.
    s += "            esac ;;\n"
         "    esac\n"
         "}\n"
         "_zubpng \"$@\"\n";
    return s;
}

int RunCompletion(Host&, const Options& o)
{
    // Relies on CheckCompletion's rule of exactly one operand, bash or zsh; anything but bash
    // would yield the zsh script.
    std::string script = o.operands[0] == "bash" ? Bash() : Zsh();
    std::fwrite(script.data(), 1, script.size(), stdout);
    return kExitOk;
}

std::string CheckCompletion(const Options& o)
{
    if (o.operands.size() != 1 || (o.operands[0] != "bash" && o.operands[0] != "zsh"))
        return "completion takes bash or zsh";
    return "";
}

}  // namespace

// The synopsis is also data: OperandWords reads "bash|zsh" out of it, so rewording it changes what
// both scripts offer after "completion".
extern const Command kCompletionCommand = {
    "completion",
    "completion bash|zsh",
    "shell completion for zubpng",
    0,
    1,
    "zubpng completion bash|zsh",
    "Writes a completion script for bash or zsh to standard output: the\n"
    "commands, each command's options (with their values where they are\n"
    "few) and file names.  Installed with the command; for a shell of your\n"
    "own: eval \"$(zubpng completion bash)\".\n",
    RunCompletion,
    CheckCompletion,
};

}  // namespace zubtool
