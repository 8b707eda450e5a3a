# bash completion for halvernctl

# Machine names as halvernctl accepts them: the bundle folders of the library, without ".halvern".
_halvernctl_machines()
{
    local library=~/HalvernVMs i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --library) library=${COMP_WORDS[i + 1]/#\~/$HOME} ;;
            --library=*) library=${COMP_WORDS[i]#--library=}; library=${library/#\~/$HOME} ;;
        esac
    done
    local bundle
    for bundle in "$library"/*.halvern; do
        [[ -d $bundle ]] || continue
        bundle=${bundle##*/}
        printf '%s\n' "${bundle%.halvern}"
    done
}

_halvernctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local -a words=("${COMP_WORDS[@]}")
    local cword=$COMP_CWORD

    local commands="list info create edit start stop suspend discard-state eject reattach delete reset-firmware snapshot clone forward ssh help"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --library) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --library)
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --iso)
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[iI][sS][oO]' -- "$cur"))
            return
            ;;
        --name | --cpus | --memory | --disk | --resolution)
            return
            ;;
        --dynamic-resolution | --share-read-only)
            [[ $command == edit ]] && COMPREPLY=($(compgen -W "on off" -- "$cur"))
            return
            ;;
        --share)
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--library --help" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options="--help --library"
    case $command in
        list) options+=" --json" ;;
        info) options+=" --json" ;;
        create) options+=" --name --iso --cpus --memory --disk --resolution --dynamic-resolution" ;;
        edit) options+=" --name --cpus --memory --resolution --dynamic-resolution --share --share-read-only --no-share" ;;
        forward) options+=" --json" ;;
        delete) options+=" --permanently" ;;
        stop) options+=" --force" ;;
        start) options+=" --suspend-on-signal" ;;
        snapshot) options+=" --name --memory --json" ;;
        clone) options+=" --name --linked" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        info | edit | start | stop | suspend | discard-state | eject | reattach | delete | reset-firmware | clone | ssh)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_halvernctl_machines)" -- "$cur"))
            ;;
        forward)
            # forward ACTION NAME …
            local after=0
            for ((i = i + 1; i < cword; i++)); do [[ ${words[i]} == -* ]] || ((after++)); done
            if ((after == 0)); then
                COMPREPLY=($(compgen -W "add remove list" -- "$cur"))
            elif ((after == 1)); then
                local IFS=$'\n'
                COMPREPLY=($(compgen -W "$(_halvernctl_machines)" -- "$cur"))
            fi
            ;;
        snapshot)
            # The action first, then the machine.
            if [[ $prev == snapshot ]]; then
                COMPREPLY=($(compgen -W "take list revert delete" -- "$cur"))
            elif [[ $prev == take || $prev == list || $prev == revert || $prev == delete ]]; then
                local IFS=$'\n'
                COMPREPLY=($(compgen -W "$(_halvernctl_machines)" -- "$cur"))
            fi
            ;;
    esac
} &&
    complete -F _halvernctl halvernctl
