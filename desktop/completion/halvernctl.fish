# fish completion for halvernctl

function __halvernctl_machines
    set -l library ~/HalvernVMs
    set -l tokens (commandline -opc)
    for i in (seq (count $tokens))
        if test "$tokens[$i]" = --library; and test $i -lt (count $tokens)
            set library $tokens[(math $i + 1)]
        else if string match -q -- '--library=*' $tokens[$i]
            set library (string replace -- '--library=' '' $tokens[$i])
        end
    end
    for bundle in $library/*.halvern
        test -d $bundle; and string replace -r '\.halvern$' '' (basename $bundle)
    end
end

set -l commands list info create edit start stop suspend discard-state eject reattach delete reset-firmware snapshot clone forward ssh help
complete -c halvernctl -f
complete -c halvernctl -l library -r -a '(__fish_complete_directories)' -d 'Library folder'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the machines and whether each runs'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a info -d "Show one machine's settings and files"
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a create -d 'Create a Linux machine from an installer ISO'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a edit -d 'Change a stopped machine'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a start -d 'Run a machine without a window'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a stop -d 'Shut down a machine whichever program runs it'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a suspend -d "Save a running machine's whole state and end it"
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a discard-state -d "Forget a suspended machine's saved state"
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a eject -d 'Boot from the disk from now on'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a reattach -d 'Attach the installer ISO again'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a delete -d 'Move a machine to the Trash'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a reset-firmware -d 'Rebuild the firmware settings from the defaults'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a forward -d 'Forward ports of 127.0.0.1 to the guest'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a ssh -d "Run ssh to the guest's port 22"
complete -c halvernctl -n "__fish_seen_subcommand_from forward; and not __fish_seen_subcommand_from add remove list" -a 'add remove list'
complete -c halvernctl -n "__fish_seen_subcommand_from forward; and __fish_seen_subcommand_from add remove list" -a '(__halvernctl_machines)'
complete -c halvernctl -n "__fish_seen_subcommand_from forward" -l json -d 'Print JSON'
complete -c halvernctl -n "__fish_seen_subcommand_from edit" -l share -r -a '(__fish_complete_directories)' -d 'Share a host folder'
complete -c halvernctl -n "__fish_seen_subcommand_from edit" -l share-read-only -x -a 'on off' -d 'Share it read-only'
complete -c halvernctl -n "__fish_seen_subcommand_from edit" -l no-share -d 'Stop sharing a folder'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a snapshot -d 'Take, list, revert to or delete snapshots'
complete -c halvernctl -n "not __fish_seen_subcommand_from $commands" -a clone -d 'Duplicate a stopped machine'
complete -c halvernctl -n "__fish_seen_subcommand_from snapshot; and not __fish_seen_subcommand_from take list revert delete" -a 'take list revert delete'
complete -c halvernctl -n "__fish_seen_subcommand_from snapshot; and __fish_seen_subcommand_from take list revert delete" -a '(__halvernctl_machines)'
complete -c halvernctl -n "__fish_seen_subcommand_from snapshot clone" -l name -x -d 'Name'
complete -c halvernctl -n "__fish_seen_subcommand_from snapshot" -l json -d 'Print JSON'
complete -c halvernctl -n "__fish_seen_subcommand_from clone" -l linked -d 'Share the disk read-only'
complete -c halvernctl -n "__fish_seen_subcommand_from info edit start stop suspend discard-state eject reattach delete reset-firmware clone ssh" -a '(__halvernctl_machines)'
complete -c halvernctl -n "__fish_seen_subcommand_from list info" -l json -d 'Print JSON'
complete -c halvernctl -n "__fish_seen_subcommand_from create edit" -l name -x -d 'Name'
complete -c halvernctl -n "__fish_seen_subcommand_from create" -l iso -r -F -d 'Installer ISO'
complete -c halvernctl -n "__fish_seen_subcommand_from create edit" -l cpus -x -d 'Virtual CPUs'
complete -c halvernctl -n "__fish_seen_subcommand_from create edit" -l memory -x -d 'Memory in GB'
complete -c halvernctl -n "__fish_seen_subcommand_from create" -l disk -x -d 'Disk size in GB'
complete -c halvernctl -n "__fish_seen_subcommand_from create edit" -l resolution -x -d 'Display size, WxH'
complete -c halvernctl -n "__fish_seen_subcommand_from create" -l dynamic-resolution -d 'Match the resolution to the window'
complete -c halvernctl -n "__fish_seen_subcommand_from edit" -l dynamic-resolution -x -a 'on off' -d 'Match the resolution to the window'
complete -c halvernctl -n "__fish_seen_subcommand_from delete" -l permanently -d 'Delete for good'
complete -c halvernctl -n "__fish_seen_subcommand_from stop" -l force -d 'Power off at once'
complete -c halvernctl -n "__fish_seen_subcommand_from start" -l suspend-on-signal -d 'Ctrl+C suspends the machine'
