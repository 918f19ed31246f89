# Sourced by the benchmark scripts that read the real filter lists: lists_dir := the folder with
# easylist.txt and easyprivacy.txt (QV_LISTS_DIR, else shared/data/filterlists beside the
# checkout), or the script stops with a message.
lists_dir=${QV_LISTS_DIR:-}
for d in ../shared/data/filterlists ../../shared/data/filterlists; do
  [ -n "$lists_dir" ] || { [ -f "$d/easylist.txt" ] && lists_dir=$d; }
done
if [ -z "$lists_dir" ] || [ ! -f "$lists_dir/easylist.txt" ] || [ ! -f "$lists_dir/easyprivacy.txt" ]; then
  echo "$(basename "$0"): easylist.txt and easyprivacy.txt not found (set QV_LISTS_DIR)" >&2
  exit 1
fi
