#!/usr/bin/env bash
# Makes the validator's fixtures with OpenSSL's command line and the GOST engine: two roots,
# user certificates with fixed dates (the tests pin the time with --at), a CRL and tokens.
# With BIN_DIR (a build's bin/), also tokens that the host makes through the soft CSP.
#   bash tests/auth/make_tokens.sh OUT_DIR [BIN_DIR]
set -euo pipefail
out=${1:?output directory}
bin=${2:+$(cd "$2" && pwd)}
support=$(cd "$(dirname "$0")/../support" && pwd)
origin=https://portal.example.ru
nonce=q7nXcE1sXw8pF0k3Jm2aV9tZ4yB6uR5oL1iH8gD2sWc=
rm -rf "$out"
mkdir -p "$out"
cd "$out"
printf %s "$origin" >origin.txt
printf %s "$nonce" >nonce.txt

gost() { openssl "$@" -engine gost 2>/dev/null; }
# The minimal configuration of `openssl ca` for one issuing directory.
ca_config() {
  cat >"$1/ca.cnf" <<CNF
[ca]
default_ca = this
[this]
dir = $1
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
crlnumber = \$dir/crlnumber
default_md = md_gost12_256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
organizationName = optional
commonName = supplied
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signing]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
[encipherment]
basicConstraints = CA:FALSE
keyUsage = critical, keyEncipherment
[none]
basicConstraints = CA:FALSE
CNF
  : >"$1/index.txt"
  echo 1000 >"$1/serial"
  echo 01 >"$1/crlnumber"
}
key() { gost genpkey -algorithm "$2" -pkeyopt paramset:A -out "$1.key"; }
# root NAME CN
root() {
  mkdir -p "$1"
  ca_config "$PWD/$1"
  key "$1/ca" gost2012_256
  gost req -new -key "$1/ca.key" -subj "/CN=$2" -out "$1/ca.csr"
  gost ca -batch -config "$1/ca.cnf" -selfsign -keyfile "$1/ca.key" -in "$1/ca.csr" -extensions root \
    -startdate 20260101000000Z -enddate 20360101000000Z -out "$1/ca.pem" -notext
}
# user ROOT NAME ALG EXTENSIONS NOT_BEFORE NOT_AFTER
user() {
  key "$2" "$3"
  gost req -new -utf8 -key "$2.key" -subj "/O=ООО Келвра/CN=$2" -out "$2.csr"
  gost ca -batch -config "$1/ca.cnf" -cert "$1/ca.pem" -keyfile "$1/ca.key" -in "$2.csr" -extensions "$4" \
    -startdate "$5" -enddate "$6" -out "$2.pem" -notext
  openssl x509 -in "$2.pem" -outform DER -out "$2.der"
}
root ca "Kelvra Test Root"
root other "Some Other Root"
user ca alice gost2012_256 signing 20260601000000Z 20280601000000Z
user ca bob gost2012_512 signing 20260601000000Z 20280601000000Z
user ca old gost2012_256 signing 20250101000000Z 20260101000000Z
user ca cipher gost2012_256 encipherment 20260601000000Z 20280601000000Z
user ca plain gost2012_256 none 20260601000000Z 20280601000000Z
user ca gone gost2012_256 signing 20260601000000Z 20280601000000Z
user ca long gost2012_256 signing 20260601000000Z 20400101000000Z
user other stranger gost2012_256 signing 20260601000000Z 20280601000000Z
gost ca -batch -config ca/ca.cnf -cert ca/ca.pem -keyfile ca/ca.key -revoke gone.pem -crl_reason keyCompromise
gost ca -batch -config ca/ca.cnf -cert ca/ca.pem -keyfile ca/ca.key -gencrl \
  -crl_lastupdate 20261201000000Z -crl_nextupdate 20270201000000Z -out ca.crl
gost ca -batch -config other/ca.cnf -cert other/ca.pem -keyfile other/ca.key -gencrl \
  -crl_lastupdate 20261201000000Z -crl_nextupdate 20270201000000Z -out other.crl
# Two good roots around a block that is PEM but no certificate.
{ cat other/ca.pem; printf -- '-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n'; cat ca/ca.pem; } >broken-roots.pem
# A self-signed signing certificate that no root vouches for.
key self gost2012_256
gost req -new -x509 -key self.key -subj "/CN=self" -days 7300 -addext keyUsage=digitalSignature -out self.pem
openssl x509 -in self.pem -outform DER -out self.der

# What a token signs: Streebog-256(origin) || Streebog-256(nonce).
signed_bytes() {
  { printf %s "$1" | gost dgst -md_gost12_256 -binary; printf %s "$2" | gost dgst -md_gost12_256 -binary; }
}
signed_bytes "$origin" "$nonce" >signed.bin
signed_bytes "$origin" "another nonce" >other-nonce.bin
# sign NAME SIGNER INPUT [cms options...]: NAME.cms, a detached signature as the host makes it
# (no signed attributes, the signer's certificate inside) unless the options say otherwise.
sign() {
  local name=$1 signer=$2 in=$3
  shift 3
  local md=md_gost12_256
  openssl x509 -in "$signer.pem" -noout -text | grep -q 'GOST R 34.10-2012 with 512' && md=md_gost12_512
  gost cms -sign -binary -md "$md" -in "$in" -signer "$signer.pem" -inkey "$signer.key" -outform DER \
    -out "$name.cms" "$@"
}
# token NAME CERT_DER CMS ALGORITHM
token() {
  printf '{"format":"kelvra-auth:1","unverifiedCertificate":"%s","algorithm":"%s","signature":"%s","appVersion":"1.0.2"}\n' \
    "$(base64 -w0 "$2")" "$4" "$(base64 -w0 "$3")" >"$1.token"
}
for u in alice old cipher plain gone long stranger self; do
  sign "$u" "$u" signed.bin -noattr
  token "$u" "$u.der" "$u.cms" GOST3410-2012-256
done
sign bob bob signed.bin -noattr
token bob bob.der bob.cms GOST3410-2012-512
sign alice-attrs alice signed.bin
token alice-attrs alice.der alice-attrs.cms GOST3410-2012-256
sign alice-nocerts alice signed.bin -noattr -nocerts
token alice-nocerts alice.der alice-nocerts.cms GOST3410-2012-256
sign alice-other-nonce alice other-nonce.bin -noattr
token alice-other-nonce alice.der alice-other-nonce.cms GOST3410-2012-256
sign alice-attached alice signed.bin -noattr -nodetach
token alice-attached alice.der alice-attached.cms GOST3410-2012-256
# Alice's signature presented with someone else's certificate.
token alice-as-plain plain.der alice.cms GOST3410-2012-256
token alice-as-bob bob.der alice.cms GOST3410-2012-256
token alice-claims-512 alice.der alice.cms GOST3410-2012-512
openssl cms -data_create -binary -in signed.bin -outform DER -out data.cms
token not-signed alice.der data.cms GOST3410-2012-256
{ cat alice.der; printf '\0\0'; } >alice-trailing.der
token alice-cert-trailing alice-trailing.der alice.cms GOST3410-2012-256
# Alice and Plain both signed.
gost cms -resign -binary -inform DER -in alice.cms -content signed.bin -signer plain.pem -inkey plain.key \
  -noattr -outform DER -out two-signers.cms
token two-signers alice.der two-signers.cms GOST3410-2012-256
rm -f ./*.csr

[ -n "$bin" ] || exit 0
softcsp() { "$bin/softcsp" --home "$PWD/softcsp" "$@" >/dev/null; }
mkdir -p softcsp
softcsp create-container soft-root --ca --subject "CN=Soft Root" --not-before 2026-01-01 --days 3650
softcsp create-container soft-alice --pin 1234 --issuer soft-root --not-before 2026-06-01 --days 730
softcsp create-container soft-bob --alg gost2012-512 --issuer soft-root --not-before 2026-06-01 --days 730
softcsp export-cert soft-root soft-root.der
openssl x509 -inform DER -in soft-root.der -out soft-root.pem
for u in alice:1234 bob:; do
  python3 "$support/make_auth_token.py" --bin "$bin" --home "$PWD/softcsp" --container "soft-${u%%:*}" \
    --pin "${u#*:}" --origin "$origin" --nonce "$nonce" >"soft-${u%%:*}.token"
done
