# Sourced by the scripts that run the client or its tests: a private home and XDG tree
# in $scratch (a fresh folder whose name starts with $1; the caller removes it), no
# accessibility bus, no display or proxy of the user's. Tests and rigs start their own
# X server and bus.
scratch=$(mktemp -d "/tmp/mirovane-$1.XXXXXX")
mkdir -p "$scratch"/{home,data,config,cache,runtime}
chmod 700 "$scratch/runtime"
export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
       XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
