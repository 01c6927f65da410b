"""kdat.exe register and unregister under Wine, checked in the registry:
the current user's Software\\Classes exported (reg export) before and after
each step and compared key by key, value by value.

Fields of a case:
  before  values put there first, as (key below Software\\Classes, value
          name or None for the default, data or None for a value of no
          data): what other programs left of .dat, which must stay
  steps   "register" or "unregister", run in turn; after each the case's
          state must be the one the step leaves (below)
  without_browser  kdatview.exe is not beside kdat.exe: register still
          writes its keys, and says the browser is missing

After register the export is "before" plus exactly REGISTERED (VIEW is
kdatview.exe's own path, beside kdat.exe); after unregister it is
"before" again, byte for byte.
"""

PROGID = "Lumivane.KdatArchive"
VERBS = "SystemFileAssociations\\.dat\\shell"
OPEN = '"{VIEW}" "%1"'
ICON = '"{VIEW}",0'

# key: {value name ("" the default): data (None: no data, REG_NONE)}
REGISTERED = {
    PROGID: {"": "KDAT archive"},
    PROGID + "\\DefaultIcon": {"": ICON},
    PROGID + "\\shell": {},
    PROGID + "\\shell\\open": {},
    PROGID + "\\shell\\open\\command": {"": OPEN},
    ".dat": {},
    ".dat\\OpenWithProgids": {PROGID: None},
    "SystemFileAssociations": {},
    "SystemFileAssociations\\.dat": {},
    VERBS: {},
    VERBS + "\\Lumivane.Open": {"": "Open in Lumivane", "Icon": ICON},
    VERBS + "\\Lumivane.Open\\command": {"": OPEN},
    VERBS + "\\Lumivane.ExtractHere": {"": "Extract here"},
    VERBS + "\\Lumivane.ExtractHere\\command": {"": '"{VIEW}" --extract-here "%1"'},
    VERBS + "\\Lumivane.Test": {"": "Test archive"},
    VERBS + "\\Lumivane.Test\\command": {"": '"{VIEW}" --test "%1"'},
}

# What another program made .dat: its default, its own Open with entry
# and a verb of its own.  None of it may change, nor .dat's default be
# taken.
OTHERS = [(".dat", None, "OtherTool.Data"),
          (".dat\\OpenWithProgids", "OtherTool.Data", None),
          (VERBS + "\\OtherTool.Inspect", None, "Inspect with OtherTool")]

CASES = [
    {"name": "register_then_unregister", "steps": ["register", "unregister"]},
    {"name": "register_beside_another_program", "before": OTHERS,
     "steps": ["register", "unregister"]},
    {"name": "register_twice_unregister_once", "before": OTHERS,
     "steps": ["register", "register", "unregister"]},
    {"name": "unregister_when_not_registered", "before": OTHERS, "steps": ["unregister"]},
    {"name": "register_without_the_browser", "without_browser": True,
     "steps": ["register", "unregister"]},
]
