#!/usr/bin/env bash
# The service as it is installed: `cmake --install` into a fresh prefix puts the binaries, the icon in
# the theme's sizes, the menu entry (with its settings action) and the autostart entry in place, both
# entries valid and naming the installed binary, and the manual pages, change log and copyright file;
# `cpack -G DEB` packs the same files with the runtime dependencies declared and the autostart entry
# as a conffile, and lintian finds neither errors nor warnings in the package.
set -euo pipefail
build=${TERNVIK_BINARY_DIR:?}
root=${TERNVIK_TEST_ROOT:?}
prefix="$root/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

icons=""
for size in 16 22 24 32 48 64 128 256; do
    icons+="share/icons/hicolor/${size}x${size}/apps/ternvik-sign-service.png"$'\n'
done
expected=$(printf '%s\n%s' "bin/TernvikSignService
bin/ternvik-store
etc/xdg/autostart/ternvik-sign-service.desktop
share/applications/ternvik-sign-service.desktop
share/doc/ternvik-sign-service/changelog.gz
share/doc/ternvik-sign-service/copyright
share/man/man1/TernvikSignService.1.gz
share/man/man1/ternvik-store.1.gz" "$icons" | sed '/^$/d' | sort)

cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"

for entry in share/applications/ternvik-sign-service.desktop etc/xdg/autostart/ternvik-sign-service.desktop; do
    desktop-file-validate "$prefix/$entry" || fail "$entry is not a valid desktop entry"
    grep -qx "Exec=$prefix/bin/TernvikSignService" "$prefix/$entry" || fail "$entry: $(grep ^Exec "$prefix/$entry")"
    grep -qx "Icon=ternvik-sign-service" "$prefix/$entry" || fail "$entry names another icon"
done
grep -qx "NoDisplay=true" "$prefix/etc/xdg/autostart/ternvik-sign-service.desktop" || fail "autostart entry shown in menus"
# The menu entry's action opens the settings: its own group, named in Actions, running --settings.
menu="$prefix/share/applications/ternvik-sign-service.desktop"
grep -qx "Actions=settings;" "$menu" || fail "the menu entry names no settings action"
sed -n '/^\[Desktop Action settings\]$/,/^\[/p' "$menu" > "$root/action"
grep -qx "Name\[ru\]=Настройки подписи" "$root/action" || fail "the settings action: $(cat "$root/action")"
grep -qx "Exec=$prefix/bin/TernvikSignService --settings" "$root/action" || fail "the settings action: $(cat "$root/action")"
for page in TernvikSignService ternvik-store; do
    file="$prefix/share/man/man1/$page.1.gz"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page $page: $warnings"
    zcat "$file" | grep -q "^\.SH NAME" || fail "man page $page has no NAME section"
done
for size in 16 22 24 32 48 64 128 256; do
    file="$prefix/share/icons/hicolor/${size}x${size}/apps/ternvik-sign-service.png"
    [ "$(identify -format '%wx%h' "$file")" = "${size}x${size}" ] || fail "$file is not ${size}x${size}"
done
"$prefix/bin/ternvik-store" --help >/dev/null || fail "the installed ternvik-store does not run"

cpack -G DEB -B "$root/deb" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$root"/deb/ternvik-sign-service_*_*.deb)
packed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | sort)
expected_deb=$(echo "$expected" | sed -e 's|^etc/|/etc/|' -e '\|^/etc/|!s|^|usr/|' -e 's|^/||' | sort)
[ "$packed" = "$expected_deb" ] || fail "packed files differ:"$'\n'"$(diff <(echo "$expected_deb") <(echo "$packed"))"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/ternvik-sign-service.desktop \
    | grep -qx "Exec=/usr/bin/TernvikSignService" || fail "the packed menu entry names another binary"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/xdg/autostart/ternvik-sign-service.desktop" ] \
    || fail "the autostart entry is not a conffile"
depends=$(dpkg-deb -f "$deb" Depends)
for package in qttranslations5-l10n libnss3-tools xdg-utils libengine-gost-openssl libqt5widgets5 libqt5network5 libssl3; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done
# Every tag lintian finds at warning level or above fails; the tags are shown.
tags=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1) || fail "lintian:"$'\n'"$tags"
echo "installed and packed: $(echo "$installed" | wc -l) files; Depends: $depends; lintian: ${tags:-clean}"
