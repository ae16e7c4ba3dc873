#!/usr/bin/env bash
# Remakes the fuzzers' seed corpus (fuzz/corpus) from images made by the nvram tool: an empty
# image, one with a few variables, one whose store went through updates, a deletion and a
# reclaim. The fuzzers use areas of 0x2000 bytes with a backup area behind the main one.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target nvram
tool="$PWD/build/release/tools/nvram"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
layout=(--area-size 0x2000 --backup-offset 0x2000)
vendor=3a0c1e57-6b9d-4f21-8e44-519a207cd316
cd "$work"
"$tool" create a.bin "${layout[@]}" --size 0x4000 >/dev/null
cp a.bin empty.bin
"$tool" set a.bin Lang --guid global --string eng "${layout[@]}" >/dev/null
"$tool" set a.bin BootOrder --guid global --hex 01000200 "${layout[@]}" >/dev/null
"$tool" set a.bin Boot0001 --guid global --string disk "${layout[@]}" >/dev/null
"$tool" set a.bin 'Wide中' --guid "$vendor" --hex 00112233 "${layout[@]}" >/dev/null
cp a.bin small.bin
for i in $(seq 1 30); do
  "$tool" set a.bin Counter --guid "$vendor" --string "value number $i with padding padding padding padding" "${layout[@]}" >/dev/null
done
"$tool" delete a.bin Boot0001 --guid global "${layout[@]}" >/dev/null
cd - >/dev/null
mkdir -p fuzz/corpus/fuzz_setup fuzz/corpus/fuzz_defaults fuzz/corpus/fuzz_record_walk
for f in empty small a; do
  # Byte 0: NvramFlags; byte 1 bit 0: a backup area exists; then both areas.
  { printf '\x00\x01'; cat "$work/$f.bin"; } > "fuzz/corpus/fuzz_setup/$f-backup"
  { printf '\x08\x00'; cat "$work/$f.bin"; } > "fuzz/corpus/fuzz_setup/$f-readonly"
done
for f in small a; do
  # The area in use (stored state 0xF0 at offset 95) as a store image, and its records alone as
  # a defaults image.
  for offset in 0 8192; do
    state=$(od -An -tx1 -j $((offset + 95)) -N1 "$work/$f.bin" | tr -d ' ')
    if [ "$state" = f0 ]; then
      { printf '\x60'; dd if="$work/$f.bin" bs=1 skip=$offset count=8192 status=none; } > "fuzz/corpus/fuzz_record_walk/$f-area"
      dd if="$work/$f.bin" bs=1 skip=$((offset + 96)) count=8096 status=none > "fuzz/corpus/fuzz_defaults/$f-records"
    fi
  done
done
echo "seed corpus written to fuzz/corpus"

# Certificates and signature lists made by openssl and efitools, for the certificate reader and
# the signature-list checks (fuzz_auth_write makes its signed seeds itself, with keys of its run).
certs=$(mktemp -d)
trap 'rm -rf "$work" "$certs"' EXIT
mkdir -p fuzz/corpus/fuzz_x509 fuzz/corpus/fuzz_signature_lists
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout r.key -subj '/C=DE/O=Test/CN=RSA 2048' -days 30 -outform DER -out rsa2048.der 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout e.key -subj '/CN=P-256/emailAddress=a@b.example' \
    -addext keyUsage=critical,digitalSignature -days 30 -outform DER -out p256.der 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -keyout v1.key -subj '/CN=Version 1' -out v1.csr 2>/dev/null
  openssl x509 -req -in v1.csr -signkey v1.key -days 30 -outform DER -out v1.der 2>/dev/null
  for c in rsa2048 p256 v1; do openssl x509 -inform DER -in $c.der -out $c.pem; cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 $c.pem $c.esl; done
)
cp "$certs"/rsa2048.der "$certs"/p256.der "$certs"/v1.der fuzz/corpus/fuzz_x509/
# Byte 0-1: where the new data ends and the stored data begins.
{ printf '\x00\x00'; cat "$certs/rsa2048.esl"; } > fuzz/corpus/fuzz_signature_lists/stored-only
n=$(stat -c %s "$certs/p256.esl")
{ printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8)))"; cat "$certs/p256.esl" "$certs/p256.esl" "$certs/v1.esl"; } \
  > fuzz/corpus/fuzz_signature_lists/append-repeat
