#!/bin/sh
# Reads a Quillane file without Quillane, to show that the format is plain
# Blowfish-CBC and to check a file against its plaintext. openssl does the
# cipher; this script only reorders bytes and cuts the trailer. It is the
# script form of the shell lines in docs/format.md and quillane(1).
#
#   tools/interop.sh FILE SECRET EXPECTED
#
# FILE      an encrypted file
# SECRET    the key (8 or 16 characters) or pass-phrase (32 or more) it was
#           encrypted with, exactly as given to -k or -p
# EXPECTED  the plaintext to compare with; "-" writes the plaintext to standard
#           output instead
#
# Exit status: 0 when the plaintext matches (or was written), 1 when it differs,
# 2 on a usage or tool error. A wrong secret is not detected by the format: it
# shows up here as a difference.
#
# Needs a POSIX shell and utilities, openssl (on OpenSSL 3 the legacy provider,
# which holds Blowfish) and xxd. The decrypted plaintext passes through a private
# temporary directory that is removed at exit.
#
# The recipe:
#  1. The file is an 8-byte vector, whole 8-byte cipher blocks, and a trailer of
#     (file length mod 8) bytes that only says how much of the last block is
#     plaintext (none when 0: the last block is whole).
#  2. Quillane stores each 32-bit half of a block least significant byte first;
#     openssl expects most significant first. So the bytes of every 4-byte group
#     of the vector and of the blocks are reversed before decryption, and those of
#     the plaintext after it. (Reversal commutes with the XOR of CBC.)
#  3. The Blowfish key is the 16-byte MD5 digest of a pass-phrase, or the key's
#     characters as typed. openssl enc -K takes 16 bytes, so an 8-character key
#     is given twice (the cipher cycles its key, which makes the two the same
#     key); openssl pads a shorter -K with zero bytes, which makes another key,
#     so keys of 9 to 15 characters cannot be given to it, but for one group of
#     1, 2 or 4 characters repeated (abcdabcdabcd), written out to 16 the same.
set -eu

me=interop.sh
die() { printf '%s: %s\n' "$me" "$*" >&2; exit 2; }

[ $# -eq 3 ] || die "usage: $me FILE SECRET EXPECTED (EXPECTED may be -)"
file=$1
secret=$2
expected=$3

for tool in openssl xxd; do
  command -v "$tool" >/dev/null 2>&1 || die "needs $tool"
done
if [ ! -f "$file" ] || [ ! -r "$file" ]; then die "cannot read $file"; fi
[ "$expected" = - ] || [ -r "$expected" ] || die "cannot read $expected"

# Reverses the bytes of every 4-byte group of what xxd -p -c 8 printed.
swap_halves() {
  sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/g'
}
hex() {
  xxd -p | tr -d '\n'
}

# The key. A -k or -p text is used up to its 256th character, as the tool does.
secret=$(printf '%s' "$secret" | cut -b 1-256)
n=$(printf '%s' "$secret" | wc -c | tr -d ' ')
if [ "$n" -ge 32 ]; then
  key=$(printf '%s' "$secret" | openssl dgst -md5 -binary | hex)
elif [ "$n" -eq 16 ]; then
  key=$(printf '%s' "$secret" | hex)
elif [ "$n" -eq 8 ]; then
  key=$(printf '%s' "$secret" | hex)
  key=$key$key
elif [ "$n" -ge 8 ] && [ "$n" -le 16 ]; then
  # Only a key that is one group of g characters repeated, g dividing both its
  # length and 16, cycles as that group written out to 16 bytes does.
  g=1
  [ $((n % 4)) -eq 2 ] && g=2
  [ "$n" -eq 12 ] && g=4
  [ "$(printf '%s' "$secret" | cut -b "$((g + 1))-")" = \
    "$(printf '%s' "$secret" | cut -b "1-$((n - g))")" ] ||
    die "a key of $n characters is valid, but openssl enc cannot take it (it pads a -K shorter than 16 bytes with zero bytes, which makes another key)"
  key=$(printf '%s%s' "$secret" "$secret" | head -c 16 | hex)
else
  die "a secret of $n characters is neither a key (8 to 16) nor a pass-phrase (32 or more)"
fi

size=$(wc -c < "$file" | tr -d ' ')
[ "$size" -ge 8 ] || die "$file is shorter than 8 bytes: it has no vector"
trailer=$((size % 8))
blocks=$(((size - 8) / 8))
if [ "$trailer" -eq 0 ]; then
  plain=$((8 * blocks))
elif [ "$blocks" -gt 0 ]; then
  plain=$((8 * (blocks - 1) + trailer))
else
  plain=0
fi

provider=
case $(openssl version) in
  "OpenSSL 1."* | LibreSSL*) ;;
  *) provider="-provider legacy -provider default" ;;
esac

tmp=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/interop.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 2' HUP INT TERM

if [ "$plain" -gt 0 ]; then
  iv=$(xxd -p -c 8 -l 8 "$file" | swap_halves)
  xxd -p -c 8 -s 8 -l $((8 * blocks)) "$file" | swap_halves | xxd -r -p > "$tmp/cipher"
  # shellcheck disable=SC2086 # $provider is two options or none
  openssl enc -d -bf-cbc $provider -K "$key" -iv "$iv" -nopad \
    -in "$tmp/cipher" -out "$tmp/swapped" || die "openssl could not decrypt"
  xxd -p -c 8 "$tmp/swapped" | swap_halves | xxd -r -p > "$tmp/blocks"
  xxd -p -c 8 -l "$plain" "$tmp/blocks" | xxd -r -p > "$tmp/plain"
else
  : > "$tmp/plain"
fi

if [ "$expected" = - ]; then
  cat "$tmp/plain"
elif cmp -s "$tmp/plain" "$expected"; then
  printf '%s: %s decrypts to %s, %s bytes of plaintext\n' "$me" "$file" "$expected" "$plain" >&2
else
  printf '%s: %s does not decrypt to %s\n' "$me" "$file" "$expected" >&2
  exit 1
fi
