# Sourced by the other scripts (not run on its own): puts the project's own
# virtual environment (.venv at the top of the checkout) first on PATH, so that
# python3, pip, cmake and ninja are the ones installed there and nothing goes
# into the interpreter that happens to be active. The environment is created on
# first use from that interpreter; scripts/setup.sh fills it.
kvx_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kvx_venv="$kvx_root/.venv"
if ! "$kvx_venv/bin/python" -c '' >/dev/null 2>&1; then
  # Missing, or left half-made by an interrupted run: start again.
  rm -rf "$kvx_venv"
  echo "creating the virtual environment $kvx_venv" >&2
  if ! python3 -m venv "$kvx_venv" >/dev/null 2>&1; then
    # Some distributions ship the venv module without ensurepip: make the
    # environment bare and let the interpreter's own pip install pip into it.
    rm -rf "$kvx_venv"
    if ! { python3 -m venv --without-pip "$kvx_venv" &&
           python3 -m pip --python "$kvx_venv/bin/python" install \
             --disable-pip-version-check -q pip; }; then
      rm -rf "$kvx_venv"
      echo "could not create the virtual environment $kvx_venv with $(command -v python3)" >&2
      exit 2
    fi
  fi
fi
export VIRTUAL_ENV="$kvx_venv"
export PATH="$kvx_venv/bin:$PATH"
hash -r
