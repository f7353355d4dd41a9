# fish completion for moltenbox-cli
#
# Completes the global options (before the command, and after it but for a
# name the command has itself), the commands, each command's options, the
# folders of init, backup, restore and merge, the files of import, of
# export's --output, of merge's --vault and --base and of merge-driver, and
# the entry names of show, clip, edit and remove.
#
# The names come from the agent alone (moltenbox-cli __complete-names, for
# the res that -C or MOLTENBOX_DIR names): nothing asks for the master
# password, and with no agent holding it no name is offered. What the line
# holds is never evaluated; fish quotes the names for the shell.

# The line so far: the command (empty for none), the folder of -C and the
# count of arguments after the command, in three global variables.
function __moltenbox_cli_scan
    set -l tokens (commandline -opc)
    set -l valued -C --password-fd --user --passphrase-fd --new-password-fd --new-user \
        --generate --words --separator --number -n --name --min-length --timeout --field \
        --format -f --output -o --vault --base
    set -g __moltenbox_cli_command ''
    set -g __moltenbox_cli_dir ''
    set -g __moltenbox_cli_arguments 0
    set -g __moltenbox_cli_ended ''
    set -l i 2
    while test $i -le (count $tokens)
        set -l token $tokens[$i]
        set i (math $i + 1)
        if test -n "$__moltenbox_cli_ended"; or not string match -q -- '-*' $token
            if test -z "$__moltenbox_cli_command"
                set __moltenbox_cli_command $token
            else
                set __moltenbox_cli_arguments (math $__moltenbox_cli_arguments + 1)
            end
            continue
        end
        switch $token
            case --
                test -n "$__moltenbox_cli_command"; and set __moltenbox_cli_ended 1
            case -C
                test $i -le (count $tokens); and set __moltenbox_cli_dir $tokens[$i]
            case '-C?*'
                set __moltenbox_cli_dir (string sub -s 3 -- $token)
        end
        contains -- $token $valued; and set i (math $i + 1)
    end
end

# Whether the line's command is one of the arguments; with none, whether
# there is no command yet.
function __moltenbox_cli_command
    __moltenbox_cli_scan
    test -n "$__moltenbox_cli_ended"; and return 1
    if test (count $argv) -eq 0
        test -z "$__moltenbox_cli_command"
        return
    end
    contains -- "$__moltenbox_cli_command" $argv
end

# Whether the line has a command other than the arguments.
function __moltenbox_cli_command_but
    __moltenbox_cli_scan
    test -n "$__moltenbox_cli_ended"; and return 1
    test -n "$__moltenbox_cli_command"; and not contains -- "$__moltenbox_cli_command" $argv
end

# The entry names, for show, clip, edit and remove before their argument.
# Nothing waits on the terminal: no input, no messages.
function __moltenbox_cli_names
    __moltenbox_cli_scan
    contains -- "$__moltenbox_cli_command" show clip edit remove; or return
    test $__moltenbox_cli_arguments -eq 0; or return
    set -l program (commandline -opc)[1]
    string match -q -- '~*' $program; and set program $HOME(string sub -s 2 -- $program)
    string match -q -- '*/*' $program; and not test -x $program; and return
    set -l args
    if test -n "$__moltenbox_cli_dir"
        set -l dir $__moltenbox_cli_dir
        string match -q -- '~*' $dir; and set dir $HOME(string sub -s 2 -- $dir)
        set args -C $dir
    end
    command $program $args __complete-names </dev/null 2>/dev/null
end

complete -c moltenbox-cli -f

# The global options, and the commands.
complete -c moltenbox-cli -s C -x -a '(__fish_complete_directories)' -d 'Change to this folder first'
complete -c moltenbox-cli -l password-fd -x -d 'Read the master password from this descriptor'
complete -c moltenbox-cli -n 'not __moltenbox_cli_command edit' -l user -x -d 'The master user name'
complete -c moltenbox-cli -l unverified-password-ok -d 'Encipher under an unchecked password'
complete -c moltenbox-cli -l no-agent -d 'Ask the master password even when the agent holds it'
complete -c moltenbox-cli -l help -d 'Show the help'
complete -c moltenbox-cli -n __moltenbox_cli_command -l version -d 'Show the version'
complete -c moltenbox-cli -n __moltenbox_cli_command -a 'init list find show clip add edit remove passwd check salvage backup restore export import audit merge merge-driver generate unlock lock help'

# Each command's options and arguments.
complete -c moltenbox-cli -n '__moltenbox_cli_command list check show audit' -l json -d 'Print JSON'
complete -c moltenbox-cli -n '__moltenbox_cli_command show clip edit remove' -s n -l number -x -d 'The entry of this number'
complete -c moltenbox-cli -n '__moltenbox_cli_command show' -l field -x -a 'name user passphrase'
complete -c moltenbox-cli -n '__moltenbox_cli_command clip' -l field -x -a 'passphrase user name'
complete -c moltenbox-cli -n '__moltenbox_cli_command clip unlock' -l timeout -x
complete -c moltenbox-cli -n '__moltenbox_cli_command add' -l duplicate -d 'Add a name an entry has already'
complete -c moltenbox-cli -n '__moltenbox_cli_command add edit' -l passphrase-fd -x
complete -c moltenbox-cli -n '__moltenbox_cli_command add edit' -l generate -x
complete -c moltenbox-cli -n '__moltenbox_cli_command add edit generate' -l numbers
complete -c moltenbox-cli -n '__moltenbox_cli_command add edit generate' -l special
complete -c moltenbox-cli -n '__moltenbox_cli_command add edit generate' -l words -x
complete -c moltenbox-cli -n '__moltenbox_cli_command add edit generate' -l separator -x
complete -c moltenbox-cli -n '__moltenbox_cli_command edit' -l name -x -d 'The new name'
complete -c moltenbox-cli -n '__moltenbox_cli_command edit' -l user -x -d 'The new user name'
complete -c moltenbox-cli -n '__moltenbox_cli_command edit' -l passphrase -d 'Type a new passphrase'
complete -c moltenbox-cli -n '__moltenbox_cli_command passwd' -l new-password-fd -x
complete -c moltenbox-cli -n '__moltenbox_cli_command passwd' -l new-user -x
complete -c moltenbox-cli -n '__moltenbox_cli_command export' -s f -l format -x -a 'csv json bitwarden'
complete -c moltenbox-cli -n '__moltenbox_cli_command export' -s o -l output -r -F
complete -c moltenbox-cli -n '__moltenbox_cli_command export' -l force
complete -c moltenbox-cli -n '__moltenbox_cli_command audit' -l min-length -x
complete -c moltenbox-cli -n '__moltenbox_cli_command audit' -l show-passphrases
complete -c moltenbox-cli -n '__moltenbox_cli_command lock' -l all
complete -c moltenbox-cli -n '__moltenbox_cli_command import merge' -l dry-run
complete -c moltenbox-cli -n '__moltenbox_cli_command merge' -l vault -r -F
complete -c moltenbox-cli -n '__moltenbox_cli_command merge' -l base -r -F
complete -c moltenbox-cli -n '__moltenbox_cli_command restore' -l without-manifest
complete -c moltenbox-cli -n '__moltenbox_cli_command remove restore import' -l yes -d 'Ask nothing before the change'
complete -c moltenbox-cli -n '__moltenbox_cli_command import merge-driver' -F
complete -c moltenbox-cli -n '__moltenbox_cli_command init backup restore merge' -x -a '(__fish_complete_directories)'
complete -c moltenbox-cli -n '__moltenbox_cli_command help' -x -a 'init list find show clip add edit remove passwd check salvage backup restore export import audit merge merge-driver generate unlock lock help'
complete -c moltenbox-cli -n '__moltenbox_cli_command show clip edit remove' -x -a '(__moltenbox_cli_names)'
