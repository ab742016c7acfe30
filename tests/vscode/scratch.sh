# Sourced by the extension's test scripts. scratch "WHAT NEED(S)" TOOL...:
# skips the test (status 77) when a TOOL is missing, saying what needs it;
# else makes $work, a scratch folder removed when the script ends.
scratch() {
  local what=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    echo "skipped: $what $tool, which is not found (Debian: apt-get install nodejs npm python3)"
    exit 77
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}
