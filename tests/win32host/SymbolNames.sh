#!/usr/bin/env bash
# The names and lines a Windows debugger gets from ORQPort.pdb alone, held to those the
# DWARF file gives, at the first byte of every function of the DLL (each code symbol of
# ORQPort.debug, static and anonymous-namespace ones too, the static libraries' as well).
#   SymbolNames.sh <kit bin folder> <work folder> <llvm-nm> <llvm-symbolizer> <llvm-cxxfilt>
# The kit bin folder holds the DLL with the symbols package unpacked beside it. Exit
# code 0 when the PDB names at least 99% of the functions, of the static ones too, as
# the DWARF file does, and gives a line wherever the DWARF file gives one, for 99%.
set -euo pipefail
bin=$1 work=$2 nm=$3 symbolizer=$4 cxxfilt=$5
mkdir -p "$work/dwarf"
debug="$work/dwarf/ORQPort.debug"
cp "$bin/ORQPort.debug" "$debug"
# The debug file keeps the DLL's CodeView record, through which LLVM's symbolizer would
# go to a PDB; with the debug directory's entry cleared (PE32: optional header at
# e_lfanew + 24, data directories 96 bytes into it, the debug one the seventh) it reads
# the file's own DWARF and symbol table.
lfanew=$(od -An -tu4 -j60 -N4 "$debug" | tr -d ' ')
dd if=/dev/zero of="$debug" bs=1 seek=$((lfanew + 24 + 96 + 6 * 8)) count=8 conv=notrunc status=none

"$nm" --defined-only "$debug" | awk '$2 == "t" || $2 == "T" { print "0x" $1, $2 }' | sort -u -k1,1 >"$work/functions"
cut -d' ' -f1 "$work/functions" >"$work/addresses"
# Name and line of each address: names demangled, without the underscores the i386
# symbol table prefixes and the symbolizer strips unevenly, and without white space
# (the demanglers differ in it); lines without their column, which the PDB lacks.
symbolize() {
    "$symbolizer" --obj="$1" --no-inlines <"$work/addresses" >"$2.raw"
    awk 'NR % 3 == 1' "$2.raw" | "$cxxfilt" | sed -E 's/^_+//; s/[[:space:]]//g' >"$2.names"
    awk 'NR % 3 == 2' "$2.raw" | sed -E 's/:[0-9]+$//' >"$2.lines"
}
symbolize "$bin/ORQPort.dll" "$work/pdb"   # reads bin/ORQPort.pdb, beside the DLL
symbolize "$debug" "$work/dwarf"
paste -d'\t' "$work/functions" "$work/dwarf.names" "$work/pdb.names" "$work/dwarf.lines" "$work/pdb.lines" >"$work/table"
awk -F'\t' -v diffs="$work/differences" '
    { split($1, f, " "); static = f[2] == "t"; total++; statics += static
      if ($2 == $3) { same++; staticSame += static } else print f[1] "\t" $2 "\t" $3 > diffs
      if ($4 !~ /^\?\?/) { lines++; if ($5 !~ /^\?\?/) linesPdb++; if ($4 == $5) linesSame++ } }
    END {
      printf "names: %d of %d functions as the DWARF file names them (static: %d of %d)\n", same, total, staticSame, statics
      printf "lines: the PDB gives one for %d of the %d the DWARF file gives a line for, the same one for %d\n", linesPdb, lines, linesSame
      exit !(total > 1000 && same * 100 >= total * 99 && staticSame * 100 >= statics * 99 && linesPdb * 100 >= lines * 99)
    }' "$work/table" || { echo "first differences (address, DWARF, PDB):"; head -20 "$work/differences" 2>/dev/null; exit 1; }
