#!/usr/bin/env bash
# Installs every Debian package that the build, the service, the tests and the benchmarks need.
# Idempotent: packages already present are skipped without touching the network.
set -euo pipefail

PACKAGES=(
    # build
    cmake ninja-build ccache g++ clang clang-format libclang-rt-14-dev pkg-config
    qtbase5-dev qtbase5-private-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools libqt5svg5-dev
    libssl-dev libp11-kit-dev libxcb1-dev libxcb-xkb-dev
    # service (Qt's own Russian catalog; xdg-open shows the log folder) and tests
    openssl libnss3-tools softhsm2 opensc qttranslations5-l10n xdg-utils libengine-gost-openssl
    xvfb xauth xdotool x11-utils imagemagick trayer openbox fonts-dejavu-core file
    chromium curl python3 procps
    # browsers and desktop as users have them: Firefox ESR, the clipboard for Cyrillic typing,
    # a Wayland compositor with its X server and Qt's Wayland plugin, the keyboard layout tool,
    # a session bus for notifications and a notification service
    firefox-esr xclip weston xwayland qtwayland5 x11-xkb-utils dbus dbus-x11 dunst
    # a second token module: a software TPM with the broker and the PKCS#11 tools (the module
    # itself is unpacked by its test, never installed for every p11-kit user)
    swtpm swtpm-tools tpm2-tools tpm2-abrmd libtpm2-pkcs11-tools libtss2-tcti-tabrmd0
    libtss2-esys-3.0.2-0 libtss2-mu0 libtss2-rc0 libtss2-tctildr0 libyaml-0-2 libsqlite3-0
    # independent verifiers and checkers
    gnutls-bin testssl.sh lintian
    # packaging: cpack's .deb (dpkg-shlibdeps) and the desktop entries' check
    dpkg-dev desktop-file-utils
    # benchmarks
    wrk nginx-light hyperfine time strace bc
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's TPM 2.0 PKCS#11 module for the token tests, unpacked into a fixed folder: installed, it
# would register itself for every p11-kit user of the machine.
TPM_MODULE_DIR=/var/cache/ternvik-test/libtpm2-pkcs11-1
if ! ls "$TPM_MODULE_DIR"/usr/lib/*/libtpm2_pkcs11.so.1 >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    download=$(mktemp -d)
    chmod 0755 "$download"
    chown _apt "$download" 2>/dev/null || true  # apt fetches as _apt where it can
    if ! (cd "$download" && apt-get download -q libtpm2-pkcs11-1); then
        $SUDO apt-get update -q
        (cd "$download" && apt-get download -q libtpm2-pkcs11-1)
    fi
    $SUDO rm -rf "$TPM_MODULE_DIR.new"
    $SUDO mkdir -p "$TPM_MODULE_DIR.new"
    $SUDO dpkg-deb -x "$download"/libtpm2-pkcs11-1_*.deb "$TPM_MODULE_DIR.new"
    $SUDO rm -rf "$TPM_MODULE_DIR"
    $SUDO mv "$TPM_MODULE_DIR.new" "$TPM_MODULE_DIR"
    rm -rf "$download"
    echo "setup: unpacked libtpm2-pkcs11-1 into $TPM_MODULE_DIR"
fi
