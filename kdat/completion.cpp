/* completion.cpp -- see completion.h.
 *
 * Each script is two parts: tables written here from the parser (for each
 * command path, "" for kdat itself, "patch create" for a command of a
 * group: its subcommands, its options, the kind of value each option
 * takes, the kind of each positional argument) and the shell's own code
 * that reads them, which is the same for every command.  Kinds are one
 * letter: a archive, d folder, f any file, n nothing to complete.
 */
#include "completion.h"

#include <string.h>

#include <vector>

namespace {

/* What an argument names, told by its name in the command table: the
 * positionals named after an archive complete archives; FOLDER and
 * -C/--directory folders; an option checked as a PATH, or one that reads
 * a file, any file. */
char Kind(const CLI::Option *opt)
{
    // An option that has both a positional name and a dashed one is judged below as a dashed
    // option; only a purely positional argument is judged by its positional name.
    if (opt->get_positional() && !opt->nonpositional()) {
        std::string name = opt->get_name(true);
        // The comparison is exact, so a positional given a new name in the command table completes
        // nothing until that name is added to one of these lists.
        for (const char *archive : {"ARCHIVE", "OLD", "NEW", "BASE", "MOD"})
            if (name == archive)
                return 'a';
        if (name == "FOLDER" || name == "DIR")
            return 'd';
        if (name == "PATCH" || name == "FILE")
            return 'f';
        return 'n';
    }
    // CLI11 holds long names without their dashes, and one option object carries all its
    // spellings, so -C gets its kind from this test too.
    if (opt->check_lname("directory"))
        return 'd';
    // The type name is searched rather than compared, because CLI11 adds the descriptions of an
    // option's checks to it.
    if (opt->get_type_name().find("PATH") != std::string::npos)
        return 'f';
    // A long name such as files-from contains "file" and gives f; patterns-from does not, so an
    // option of that name gets its f only from the PATH test above.
    for (const std::string &l : opt->get_lnames())
        if (l.find("file") != std::string::npos)
            return 'f';
    return 'n';
}

/* What completion needs of one command: its path of names, the commands
 * below it, its options (those that take a value with the value's kind)
 * and the kind of each of its arguments. */
struct Shape {
    // The key of each table. The shell code builds the same string from the words typed, with one
    // space between names, so the two must agree exactly.
    std::string path;                /* "", "list", "patch create" */
    std::vector<std::string> subs;   /* the commands below it */
    std::vector<std::string> flags;  /* the options that take no value */
    // One pair for each spelling: an option with a short and a long name stands here twice with
    // the same kind.
    std::vector<std::pair<std::string, char>> valued;  /* those that do, and the kind of value */
    // OLD, NEW and then a list of patterns give "aan"; the character at k is the kind of the
    // argument that has k others before it.
    std::string positionals;         /* a kind each, in order */
    // This is the number 0 and not the digit, so it can be tested as false and never be mistaken
    // for a kind.
    char repeats = 0;                /* the kind of the last when it takes many, else 0 */
};

// Appends the shape of app, then those of the commands below it, depth first. A hidden command is
// left out of its parent's subs and is not descended into, so nothing below it reaches the tables
// either.
void Collect(const CLI::App *app, const std::string &path, std::vector<Shape> *shapes)
{
    Shape shape;
    shape.path = path;
    std::vector<const CLI::App *> shown;
    // The empty filter asks CLI11 for every subcommand defined; the overload without an argument
    // would give only those parsed from the current command line.
    for (const CLI::App *sub : app->get_subcommands({}))
        if (!sub->get_group().empty())
            shown.push_back(sub);
    for (const CLI::App *sub : shown)
        shape.subs.push_back(sub->get_name());
    for (const CLI::Option *opt : app->get_options()) {
        std::vector<std::string> words;
        for (const std::string &n : opt->get_snames())
            words.push_back("-" + n);
        for (const std::string &n : opt->get_lnames())
            words.push_back("--" + n);
        // With no dashed spelling the option is purely positional, the same case that Kind tests
        // first. The order in which CLI11 lists these becomes the argument's index in the tables.
        if (words.empty()) {
            shape.positionals += Kind(opt);
            // Set anew for each positional, so the last one decides: a list followed by a single
            // argument leaves 0.
            shape.repeats = opt->get_items_expected_max() > 1 ? Kind(opt) : 0;
            continue;
        }
        for (const std::string &w : words) {
            // CLI11 expects no items for a plain flag, so a maximum above 0 marks an option that
            // takes a value. Each spelling is recorded by itself because the shells look up the
            // word exactly as typed.
            if (opt->get_items_expected_max() > 0)
                shape.valued.emplace_back(w, Kind(opt));
            else
                shape.flags.push_back(w);
        }
    }
    shapes->push_back(shape);
    // The top has the empty path, so its commands are keyed without a leading space: "" gives
    // "patch", and "patch" gives "patch create".
    for (const CLI::App *sub : shown)
        Collect(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), shapes);
}

// The shells split the result at spaces again, so no word may contain one. An empty list gives "".
std::string Join(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

/* The tables as four shell functions of case statements, read alike by
 * bash and zsh. */
std::string ShellTables(const std::vector<Shape> &shapes)
{
    std::string subs, options, values, positionals;
    for (const Shape &s : shapes) {
        // Options that take a value are offered after a dash just as flags are, so both go into
        // the options table; the values table then tells which of them wait for another word.
        std::vector<std::string> all = s.flags;
        for (const auto &v : s.valued)
            all.push_back(v.first);
        // A command with nothing below it echoes an empty line, which command substitution strips,
        // so the scripts' -n test fails and they go on to the positional arguments.
        subs += "        '" + s.path + "') echo '" + Join(s.subs) + "' ;;\n";
        options += "        '" + s.path + "') echo '" + Join(all) + "' ;;\n";
        // An extract option -C of kind d becomes 'extract:-C') echo d. Flags get no line and fall
        // to the closing return 1, which is how _kdat_read tells the two apart.
        for (const auto &v : s.valued)
            values += "        '" + s.path + ":" + v.first + "') echo " + v.second + " ;;\n";
        for (size_t k = 0; k < s.positionals.size(); k++)
            positionals += "        '" + s.path + ":" + std::to_string(k) + "') echo " + s.positionals[k] + " ;;\n";
        // Must follow the numbered lines, since case takes the first pattern that matches: with
        // "aan", indexes 0 to 2 match their own lines and 3 onwards come here.
        if (s.repeats != 0)
            positionals += "        '" + s.path + ":'*) echo " + s.repeats + " ;;\n";
    }
    // _kdat_read leaves its results in globals for the completing function to use. For "extract -C
    // out a.dat" it sets the path to extract, expects d after -C, lets out use that up, and counts
    // a.dat as argument 1. Command names are recognised only while the count is 0, so a later
    // argument spelled like a command stays an argument. kind is declared apart from its
    // assignment because local would replace the failing status that marks a flag.
    return "# the commands below a command path ('' is kdat itself)\n"
           "_kdat_subcommands() {\n    case $1 in\n" + subs + "    esac\n}\n"
           "# the options of a command path\n"
           "_kdat_options() {\n    case $1 in\n" + options + "    esac\n}\n"
           "# PATH:OPTION -> the kind of its value, for an option that takes one\n"
           "_kdat_value_kind() {\n    case $1:$2 in\n" + values + "        *) return 1 ;;\n    esac\n}\n"
           "# PATH:N -> the kind of the Nth positional argument (from 0)\n"
           "_kdat_positional_kind() {\n    case $1:$2 in\n" + positionals + "        *) echo n ;;\n    esac\n}\n"
           "# Reads the words before the cursor: sets _kdat_path (the command\n"
           "# path), _kdat_count (positional arguments given) and _kdat_expect\n"
           "# (the kind of value the last word, an option, still waits for).\n"
           "_kdat_read() {\n"
           "    _kdat_path='' _kdat_count=0 _kdat_expect=''\n"
           "    local w kind\n"
           "    for w in \"$@\"; do\n"
           "        if [[ -n $_kdat_expect ]]; then _kdat_expect=''; continue; fi\n"
           "        case $w in\n"
           "            -*=*|-) ;;\n"
           "            -*) if kind=$(_kdat_value_kind \"$_kdat_path\" \"$w\"); then _kdat_expect=$kind; fi ;;\n"
           "            *)\n"
           "                if [[ $_kdat_count == 0 && \" $(_kdat_subcommands \"$_kdat_path\") \" == *\" $w \"* ]]; then\n"
           "                    _kdat_path=${_kdat_path:+$_kdat_path }$w\n"
           "                else\n"
           "                    _kdat_count=$((_kdat_count + 1))\n"
           "                fi ;;\n"
           "        esac\n"
           "    done\n"
           "}\n";
}

std::string Bash(const std::vector<Shape> &shapes)
{
    // The slice passed to _kdat_read drops kdat itself and the word under the cursor. IFS is a
    // newline so that file names with spaces stay whole in COMPREPLY; the word lists are separated
    // by spaces, so their subshells set IFS back to a space. For an archive, -X with "!" removes
    // whatever does not end in .dat, and the second compgen adds the folders.
    return "# bash completion for kdat, written by `kdat completion bash` from kdat's own\n"
           "# command table.  Load it with:  source <(kdat completion bash)\n\n" +
           ShellTables(shapes) +
           "_kdat_complete() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} kind IFS=$'\\n'\n"
           "    _kdat_read \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"\n"
           "    COMPREPLY=()\n"
           "    if [[ -n $_kdat_expect ]]; then\n"
           "        kind=$_kdat_expect\n"
           "    elif [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(IFS=' '; compgen -W \"$(_kdat_options \"$_kdat_path\")\" -- \"$cur\"))\n"
           "        return 0\n"
           "    elif [[ $_kdat_count == 0 && -n $(_kdat_subcommands \"$_kdat_path\") ]]; then\n"
           "        COMPREPLY=($(IFS=' '; compgen -W \"$(_kdat_subcommands \"$_kdat_path\")\" -- \"$cur\"))\n"
           "        return 0\n"
           "    else\n"
           "        kind=$(_kdat_positional_kind \"$_kdat_path\" \"$_kdat_count\")\n"
           "    fi\n"
           "    case $kind in\n"
           "        a) compopt -o filenames 2>/dev/null\n"
           "           COMPREPLY=($(compgen -f -X '!*.[dD][aA][tT]' -- \"$cur\"; compgen -d -- \"$cur\")) ;;\n"
           "        d) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")) ;;\n"
           "        f) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
           "    esac\n"
           "    return 0\n"
           "}\n"
           "complete -F _kdat_complete kdat\n";
}

std::string Zsh(const std::vector<Shape> &shapes)
{
    // compinit looks for #compdef on the first line, so nothing may precede it. zsh counts words
    // from 1, with kdat as the first, hence the slice from 2. It does not split substitutions by
    // itself, so ${=...} turns the tables' lists into words, and the -- keeps compadd from taking
    // the offered options as its own. The last line runs the function because the installed file
    // is itself the body of _kdat.
    return "#compdef kdat\n"
           "# zsh completion for kdat, written by `kdat completion zsh` from kdat's own\n"
           "# command table.  Install it as _kdat in a folder of $fpath.\n\n" +
           ShellTables(shapes) +
           "_kdat_complete() {\n"
           "    local cur=${words[CURRENT]} kind\n"
           "    _kdat_read \"${(@)words[2,CURRENT-1]}\"\n"
           "    if [[ -n $_kdat_expect ]]; then\n"
           "        kind=$_kdat_expect\n"
           "    elif [[ $cur == -* ]]; then\n"
           "        compadd -- ${=$(_kdat_options \"$_kdat_path\")}\n"
           "        return\n"
           "    elif [[ $_kdat_count == 0 && -n $(_kdat_subcommands \"$_kdat_path\") ]]; then\n"
           "        compadd -- ${=$(_kdat_subcommands \"$_kdat_path\")}\n"
           "        return\n"
           "    else\n"
           "        kind=$(_kdat_positional_kind \"$_kdat_path\" \"$_kdat_count\")\n"
           "    fi\n"
           "    case $kind in\n"
           "        a) _files -g '*.(#i)dat(-.)' ;;\n"
           "        d) _files -/ ;;\n"
           "        f) _files ;;\n"
           "    esac\n"
           "}\n"
           "_kdat_complete \"$@\"\n";
}

// The word goes in as it stands, so it must hold no single quote, which would end the literal
// early.
std::string Quoted(const std::string &word)
{
    return "'" + word + "'";
}

// Here the shapes become one hashtable keyed by command path, in place of the case functions, and
// the script block walks the words with the same rules as _kdat_read.
std::string PowerShell(const std::vector<Shape> &shapes)
{
    std::string table;
    for (const Shape &s : shapes) {
        std::vector<std::string> subs, options, values, kinds;
        for (const std::string &w : s.subs)
            subs.push_back(Quoted(w));
        for (const std::string &w : s.flags)
            options.push_back(Quoted(w));
        for (const auto &v : s.valued) {
            options.push_back(Quoted(v.first));
            values.push_back(Quoted(v.first + "=" + std::string(1, v.second)));
        }
        for (char k : s.positionals)
            kinds.push_back(Quoted(std::string(1, k)));
        // The @( ) makes an array even of no words or one, so the script can use Count and an
        // index on it without a special case.
        auto list = [](const std::vector<std::string> &words) {
            std::string out;
            for (const std::string &w : words)
                out += (out.empty() ? "" : ", ") + w;
            return "@(" + out + ")";
        };
        /* "-j=n": an option that takes a value, and its kind; a list, not a
         * table, whose keys PowerShell would take without letter case */
        table += "        " + Quoted(s.path) + " = @{ Subs = " + list(subs) + "; Options = " + list(options) +
                 "; Values = " + list(values) + "; Positionals = " + list(kinds) + "; Repeats = " +
                 Quoted(s.repeats ? std::string(1, s.repeats) : "") + " }\n";
    }
    // An element that ends at the cursor is the word being completed, and is left out of $before
    // unless that word is empty. Values are matched with -clike and commands with -ccontains to
    // keep letter case: -C finds '-C=d' and takes its last character, d, while -c does not match
    // it. A name containing white space is quoted before it is offered, so that it stays one
    // argument.
    return "# PowerShell completion for kdat, written by `kdat completion powershell` from\n"
           "# kdat's own command table.  Load it with:\n"
           "#   kdat completion powershell | Out-String | Invoke-Expression\n\n"
           "Register-ArgumentCompleter -Native -CommandName kdat, kdat.exe -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $commands = @{\n" + table +
           "    }\n"
           "    $before = @($commandAst.CommandElements | Select-Object -Skip 1 |\n"
           "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition -or\n"
           "                       ($_.Extent.EndOffset -eq $cursorPosition -and $wordToComplete -eq '') } |\n"
           "        ForEach-Object { $_.ToString() })\n"
           "    $path = ''; $count = 0; $expect = ''\n"
           "    foreach ($w in $before) {\n"
           "        if ($expect) { $expect = ''; continue }\n"
           "        if ($w -like '-*=*' -or $w -eq '-') { continue }\n"
           "        if ($w -like '-*') {\n"
           "            $hit = @($commands[$path].Values | Where-Object { $_ -clike \"$w=?\" })\n"
           "            if ($hit.Count -gt 0) { $expect = $hit[0].Substring($hit[0].Length - 1) }\n"
           "            continue\n"
           "        }\n"
           "        if ($count -eq 0 -and $commands[$path].Subs -ccontains $w) {\n"
           "            $path = if ($path) { \"$path $w\" } else { $w }\n"
           "        } else { $count++ }\n"
           "    }\n"
           "    $shape = $commands[$path]\n"
           "    $words = @()\n"
           "    $kind = 'n'\n"
           "    if ($expect) { $kind = $expect }\n"
           "    elseif ($wordToComplete -like '-*') { $words = $shape.Options }\n"
           "    elseif ($count -eq 0 -and $shape.Subs.Count -gt 0) { $words = $shape.Subs }\n"
           "    elseif ($count -lt $shape.Positionals.Count) { $kind = $shape.Positionals[$count] }\n"
           "    elseif ($shape.Repeats) { $kind = $shape.Repeats }\n"
           "    if ($words.Count -gt 0) {\n"
           "        $words | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
           "            [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }\n"
           "        return\n"
           "    }\n"
           "    $items = switch ($kind) {\n"
           "        'a' { Get-ChildItem -Path \"$wordToComplete*\" -ErrorAction SilentlyContinue |\n"
           "                  Where-Object { $_.PSIsContainer -or $_.Extension -eq '.dat' } }\n"
           "        'd' { Get-ChildItem -Path \"$wordToComplete*\" -Directory -ErrorAction SilentlyContinue }\n"
           "        'f' { Get-ChildItem -Path \"$wordToComplete*\" -ErrorAction SilentlyContinue }\n"
           "        default { @() }\n"
           "    }\n"
           "    $items | ForEach-Object {\n"
           "        $name = Resolve-Path -Relative -LiteralPath $_.FullName\n"
           "        if ($name -match '\\s') { $name = \"'$name'\" }\n"
           "        [System.Management.Automation.CompletionResult]::new($name, $_.Name, 'ProviderItem', $_.FullName) }\n"
           "}\n";
}

}  // namespace

// Only the definitions in app are read, not the result of a parse, so every command and option
// must have been added before this call.
std::string CompletionScript(const CLI::App &app, const std::string &shell)
{
    std::vector<Shape> shapes;
    Collect(&app, "", &shapes);
    if (shell == "bash")
        return Bash(shapes);
    if (shell == "zsh")
        return Zsh(shapes);
    if (shell == "powershell")
        return PowerShell(shapes);
    return "";
}
