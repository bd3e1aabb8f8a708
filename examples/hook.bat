@echo off
rem quibrel's upload hook for a host on Windows, run by the host after each upload:
rem   hook.bat NODE_CONFIGURATION UPLOAD
rem   hook.bat C:\BBS\NODE1\QUIBREL.CFG C:\BBS\UPLOADS\FILE.ZIP
rem It logs the line in quibrel.log of this file's directory; exit code 0 when the line is
rem there, 1 when it is not (what quibrel printed then is in quibrel-hook.err beside it).
setlocal

rem Where quibrel.exe is (here: the directory the archive was unpacked in).
if not defined QUIBREL_EXE set "QUIBREL_EXE=%~dp0..\quibrel.exe"
rem The log's directory: every node's run starts here, so all lines go to one log.
set "LOG_DIR=%~dp0"

cd /d "%LOG_DIR%"
if errorlevel 1 exit /b 1
rem A directory of this run's own for what quibrel prints: mkdir makes it or fails, so two
rem runs never take the same one (cmd started in the same second gives them the same
rem %RANDOM%, so one that finds its name taken tries the next, a hundred at most).
set TRIES=0
:another
set /a TRIES+=1
if %TRIES% gtr 100 exit /b 1
set "RUN_DIR=%TEMP%\quibrel-hook-%RANDOM%"
mkdir "%RUN_DIR%" 2>NUL
if errorlevel 1 goto another
set "OUT=%RUN_DIR%\quibrel.out"

rem No quotes around the words: quibrel takes its command line as DOS did, quotes and all.
rem The configuration's 8.3 name has no blank in it; the upload's name goes without its
rem directories (a blank in it ends it). Input from NUL: a report never waits for a key.
"%QUIBREL_EXE%" %~s1 %~nx2 < NUL > "%OUT%" 2>&1
set CODE=%ERRORLEVEL%
set STATUS=%CODE%

rem Exit code 0 with output is the usage screen or a break: no line was logged either.
for %%F in ("%OUT%") do if %%~zF gtr 0 if %STATUS% equ 0 set STATUS=1
if %STATUS% neq 0 (
  >>quibrel-hook.err echo %DATE% %TIME% %~nx2: exit code %CODE%
  >>quibrel-hook.err type "%OUT%"
  set STATUS=1
)
rmdir /s /q "%RUN_DIR%"
exit /b %STATUS%
