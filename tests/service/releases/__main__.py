import sys

from releases import _main

sys.exit(_main(sys.argv[1:]))
