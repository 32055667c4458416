# Moves the staged new updater over updater.exe once the updater has exited,
# and appends the outcome to updater.log. The updater embeds this file and
# fills in the four {{...}} markers before it starts the script hidden with
# -EncodedCommand: the paths as single-quoted literals, the id as a number.
$ErrorActionPreference = 'Stop'
$stagedPath = {{stagedPath}}
$targetPath = {{targetPath}}
$logPath = {{logPath}}

# Appends "[time] message" and CR LF to the updater's log, in the shape of
# the updater's own lines. The time is formatted in the invariant culture:
# the current one could give a Buddhist year (Thai) or "." between hours
# and minutes (Finnish). The stream shares reading and writing, because the
# updater may still hold the log open (when the wait for it timed out).
function Add-LogLine([string]$message) {
    $culture = [System.Globalization.CultureInfo]::InvariantCulture
    $time = [DateTime]::Now.ToString('yyyy-MM-dd HH:mm:ss', $culture)
    $bytes = [System.Text.Encoding]::UTF8.GetBytes('[' + $time + '] ' + $message + "`r`n")
    $stream = New-Object System.IO.FileStream($logPath, [System.IO.FileMode]::Append,
        [System.IO.FileAccess]::Write, [System.IO.FileShare]::ReadWrite)
    try {
        $stream.Write($bytes, 0, $bytes.Length)
    } finally {
        $stream.Dispose()
    }
}

try {
    $parent = $null
    try {
        $parent = [System.Diagnostics.Process]::GetProcessById({{parentPID}})
    } catch [System.ArgumentException] {
        $parent = $null
    }
    if ($parent -ne $null) {
        try {
            if (-not $parent.WaitForExit(60000)) {
                throw '等待更新器退出超时'
            }
        } finally {
            $parent.Dispose()
        }
    }
    for ($attempt = 0; $attempt -lt 50; $attempt++) {
        try {
            if ([System.IO.File]::Exists($targetPath)) {
                # No backup file. PowerShell hands $null to a string
                # parameter as "", which Replace rejects as a backup path;
                # [NullString]::Value arrives as a real null.
                [System.IO.File]::Replace($stagedPath, $targetPath, [NullString]::Value)
            } else {
                [System.IO.File]::Move($stagedPath, $targetPath)
            }
            break
        } catch {
            if ($attempt -eq 49) {
                throw
            }
            Start-Sleep -Milliseconds 100
        }
    }
    Add-LogLine '[UpdateDiag] updater_self_update_complete'
    exit 0
} catch {
    try {
        Add-LogLine ('[UpdateDiag] updater_self_update_failed ' + $_.Exception.Message)
    } catch {
    }
    exit 1
}
