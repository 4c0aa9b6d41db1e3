#!/bin/sh
# Makes the code-signing fixtures from one unsigned program: a test root, two publishers under
# it, and copies of the program signed by each, re-signed, tampered with after signing, and
# unsigned.
#   make-signed-fixtures.sh <openssl> <osslsigncode> <program.exe> <output folder>
set -eu
OPENSSL=$1
SIGN=$2
PROGRAM=$3
OUT=$4
mkdir -p "$OUT"
cd "$OUT"

cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

"$OPENSSL" req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=ostrel test root" \
  -keyout root.key -out root.pem -extensions ca -config ext.cnf 2>/dev/null ||
  "$OPENSSL" req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=ostrel test root" \
    -keyout root.key -out root.pem -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
"$OPENSSL" x509 -in root.pem -outform DER -out root.der

for who in publisher other; do
  "$OPENSSL" req -newkey rsa:2048 -nodes -sha256 -subj "/CN=ostrel test $who" \
    -keyout "$who.key" -out "$who.csr" 2>/dev/null
  "$OPENSSL" x509 -req -in "$who.csr" -CA root.pem -CAkey root.key -CAcreateserial -days 3650 \
    -sha256 -extfile ext.cnf -extensions signer -out "$who.pem" 2>/dev/null
done

sign() {  # key, input, output
  rm -f "$3"
  "$SIGN" sign -certs "$1.pem" -key "$1.key" -n "ostrel test" -h sha256 -in "$2" -out "$3" \
    >/dev/null
}
cp "$PROGRAM" unsigned.exe
sign publisher unsigned.exe signed.exe
sign publisher unsigned.exe signed-again.exe
sign other unsigned.exe other.exe
# One byte of the program changed after signing: the digest no longer matches.
cp signed.exe tampered.exe
size=$(wc -c < tampered.exe)
offset=$((size / 2))
byte=$(dd if=tampered.exe bs=1 skip=$offset count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" |
  dd of=tampered.exe bs=1 seek=$offset count=1 conv=notrunc 2>/dev/null
touch stamp
