# Moves the staged new updater over updater.exe once the updater has exited,
# and appends the outcome to updater.log. The updater embeds this file and
# fills in the four {{...}} markers before it starts the script hidden with
# -EncodedCommand: the paths as single-quoted literals, the id as a number.
$ErrorActionPreference = 'Stop'
$stagedPath = {{stagedPath}}
$targetPath = {{targetPath}}
$logPath = {{logPath}}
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
    [System.IO.File]::AppendAllText($logPath, '[' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '] [UpdateDiag] updater_self_update_complete' + [Environment]::NewLine)
    exit 0
} catch {
    try {
        [System.IO.File]::AppendAllText($logPath, '[' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '] [UpdateDiag] updater_self_update_failed ' + $_.Exception.Message + [Environment]::NewLine)
    } catch {
    }
    exit 1
}
