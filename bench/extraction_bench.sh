#!/usr/bin/env bash
# Main-content extraction speed (Release build) over a folder of gzipped pages named
# <id>.html.gz (EXTRACTION_PAGES; an article-extraction benchmark's page set, which the checkout
# does not ship), with an optional id -> {"url": ...} file beside it (EXTRACTION_URLS). The
# extracted texts go to the throw-away home. Usage: bench/extraction_bench.sh [BUILD_DIR]
source "$(dirname "$0")/common.sh"
pages="${EXTRACTION_PAGES:-}"
if [ ! -d "$pages" ]; then
  echo "NOT RUN | no page folder: set EXTRACTION_PAGES to a folder of <id>.html.gz pages"
  exit 0
fi
"$bin/bench/extraction_bench" --pages "$pages" --out "$work/extracted.json" ${EXTRACTION_URLS:+--urls "$EXTRACTION_URLS"}
