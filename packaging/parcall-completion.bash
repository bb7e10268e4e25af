# SPDX-License-Identifier: Apache-2.0
# bash completion for parcall: the commands, the names of the services that
# the running manager knows, the argument words of a call and the keys of an
# intent. Needs bash, awk and the timeout command of coreutils.
#
# Service names come from "parcall list", run with the parcall being
# completed and the shell's environment (so PARCALL_SERVICE_MANAGER counts),
# and bounded by a short timeout: a service that does not answer costs the
# shell a moment, never a hang. The listing prints each line's name before it
# asks that service anything, so a cut-off listing still names every service
# up to the one that held it up.

# The names in "parcall list" output, into the caller's `names`. After the
# count's line, each line is "INDEX<TAB>NAME: [DESCRIPTOR]", and neither a
# name nor a descriptor holds a tab or a newline (the listing prints control
# characters as "?"); a name ends at the line's last ": [". awk cuts the
# lines: the shell's own loops and expansions over 10,000 lines cost it ten
# times as long. A listing cut off within a line's index leaves no name on
# it.
_parcall_service_names() {
    local listing IFS=$'\n' -
    listing=$(timeout 1 "$1" list 2>/dev/null | LC_ALL=C awk -F '\t' '
        NR > 1 && NF > 1 {
            name = substr($0, length($1) + 2)
            if (match(name, /.*: \[/)) name = substr(name, 1, RLENGTH - 3)
            print name
        }')
    set -f
    names=($listing)
}

# bash splits words at "=" and ":" too; parcall sees whole words. Joins the
# pieces that no blank separates into `words` and sets `cword`, both the
# caller's.
_parcall_join_words() {
    local line=$COMP_LINE piece rest i
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        piece=${COMP_WORDS[i]}
        rest=${line#"${line%%[![:space:]]*}"}
        if ((i == 0)) || [[ $rest != "$line" ]]; then
            words+=("$piece")
        else
            words[-1]+=$piece
        fi
        line=${rest#"$piece"}
        if ((i == COMP_CWORD)); then cword=$((${#words[@]} - 1)); fi
    done
}

# Offers each candidate that starts with `cur`. The shell replaces only the
# text after the word's last break character ("=", ":"), so each candidate is
# cut to that.
_parcall_offer() {
    local cur=$1 candidate before=$1
    local breaks=${COMP_WORDBREAKS//[[:space:]]/}
    shift
    # Every candidate starts with an empty word: no loop over 10,000 names.
    if [[ -z $cur ]]; then
        COMPREPLY+=("$@")
        return 0
    fi
    while [[ -n $before && $breaks != *"${before: -1}"* ]]; do before=${before:0:-1}; done
    for candidate; do
        if [[ $candidate == "$cur"* ]]; then COMPREPLY+=("${candidate#"$before"}"); fi
    done
}

_parcall() {
    local words=() cword=0
    _parcall_join_words
    local cur=${words[cword]} tool=${words[0]}
    COMPREPLY=()
    command -v -- "$tool" >/dev/null 2>&1 || tool=parcall

    # The command word is the first after the options, or the one after "--".
    local at=1
    while ((at < cword)) && [[ ${words[at]} == -* ]]; do
        if [[ ${words[at]} == -- ]]; then
            ((at++))
            break
        fi
        ((at++))
    done
    if ((cword == at)); then
        if [[ $cur == -* ]]; then
            _parcall_offer "$cur" -h
        else
            _parcall_offer "$cur" list check call
        fi
        return 0
    fi

    local command=${words[at]}
    if [[ $command != check && $command != call ]]; then return 0; fi
    if ((cword == at + 1)); then
        local names=()
        _parcall_service_names "$tool"
        # Every name starts with an empty word, and 10,000 of them passed as
        # arguments cost the shell more than the listing's cut.
        if [[ -z $cur ]]; then
            COMPREPLY=("${names[@]}")
        else
            _parcall_offer "$cur" "${names[@]}"
        fi
        return 0
    fi
    # check takes nothing after SERVICE; call's CODE is a number.
    if [[ $command == check ]] || ((cword == at + 2)); then return 0; fi

    # The argument words of a call, read as parcall reads them: i32 and s16
    # take the next word as their value; intent takes every word after it.
    local word=$((at + 3))
    while ((word < cword)); do
        case ${words[word]} in
        i32 | s16) ((word += 2)) ;;
        intent)
            # A value is not completed; a key is, and the "=" stays open.
            if [[ $cur != *=* ]]; then
                _parcall_offer "$cur" action= data= type= launchFlags= component= categories=
                compopt -o nospace 2>/dev/null
            fi
            return 0
            ;;
        *) ((word++)) ;;
        esac
    done
    if ((word == cword)); then _parcall_offer "$cur" i32 s16 null intent; fi
    return 0
}

complete -F _parcall parcall
