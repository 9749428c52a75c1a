#!/usr/bin/zsh -f
# Prints the candidates zsh's completion offers for a command line, one a
# line, sorted: an interactive zsh in a pseudo-terminal with the given
# completion folder first on fpath, and compadd wrapped to print what the
# completion functions add.
#   zsh_complete.zsh FOLDER 'zubpng info --'
zmodload zsh/zpty || exit 2
dir=$1 line=$2
zpty z zsh -f -i
zpty -w z "PROMPT=''; RPROMPT=''; fpath=($dir \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z 'compadd () { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi; typeset -a __hits; builtin compadd -A __hits "$@"; local h; for h in $__hits; do print -r -- "<h""it>$h</h""it>"; done; builtin compadd -Q -U "" }'
zpty -w z 'bindkey "^I" complete-word'
zpty -w z "$line"$'\t'
# Read until candidates have come and the terminal has gone quiet (a
# loaded machine may take a while to start the shell).
out=""
for i in {1..40}; do
  sleep 0.25
  got=0
  while zpty -r -t z chunk; do out+=$chunk; got=1; done
  [[ $got == 0 && $out == *"<hit>"* ]] && break
done
print -r -- $out | grep -o '<hit>[^<]*</hit>' | sed 's/<hit>//; s/<\/hit>//' | sort -u
zpty -d z
