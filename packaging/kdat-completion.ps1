# Tab completion for kdat in PowerShell: commands, their options, and .dat
# files where an archive is asked for.  Load it in a session, or add this
# line to your profile ($PROFILE) for every session:
#
#   . C:\path\to\kdat-completion.ps1
#
# The completer itself is written by the kdat.exe in this script's folder,
# from its own command table (kdat completion powershell), so that it
# always knows the commands of that kdat.exe.
& (Join-Path $PSScriptRoot 'kdat.exe') completion powershell | Out-String | Invoke-Expression
