<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Tavex</name>
    <message>
        <source>TvClient_UndefineError</source>
        <translation>The login failed for an unknown reason.</translation>
    </message>
    <message>
        <source>TvClient_UsingAppointedMac</source>
        <translation>This account may only log in from its bound device </translation>
    </message>
    <message>
        <source>TvClient_PwdAmendSuccessed</source>
        <translation>The password has been changed.</translation>
    </message>
    <message>
        <source>TvClient_NewAndConfirmPwdDiffer</source>
        <translation>The new password and its confirmation differ.</translation>
    </message>
    <message>
        <source>TvClient_TieUpCannotAmend</source>
        <translation>A bound account cannot change its password.</translation>
    </message>
    <message>
        <source>TvClient_SystemBufferFull</source>
        <translation>The system is busy. Please try again later.</translation>
    </message>
    <message>
        <source>TvClient_AccountBreakOff</source>
        <translation>This account has been suspended.</translation>
    </message>
    <message>
        <source>TvClient_ChargeOrFluxOver</source>
        <translation>This account has no time or traffic left.</translation>
    </message>
    <message>
        <source>TvClient_UsingOnAppointedIp</source>
        <translation>This account may only log in from its bound address </translation>
    </message>
    <message>
        <source>TvClient_AccountTieUp</source>
        <translation>This account is bound to </translation>
    </message>
    <message>
        <source>TvClient_InvalidAccountOrPwd</source>
        <translation>Wrong account or password.</translation>
    </message>
    <message>
        <source>TvClient_NotAllowChangePwd</source>
        <translation>This account may not change its password.</translation>
    </message>
    <message>
        <source>TvClient_AccountNotAllow</source>
        <translation>This account may not log in here.</translation>
    </message>
    <message>
        <source>TvClient_IpNotAllowLogin</source>
        <translation>This IP address may not log in.</translation>
    </message>
    <message>
        <source>TvClient_AlreadyOnline</source>
        <translation>The network is already open; no login is needed.</translation>
    </message>
    <message>
        <source>TvClient_NotFoundTavex</source>
        <translation>No login portal was found on this network.</translation>
    </message>
    <message>
        <source>TvClient_UsingNAT</source>
        <translation>The portal does not see this device under one of its own addresses.</translation>
    </message>
    <message>
        <source>TvClient_NetworkError</source>
        <translation>Network error. Please check your network connection.</translation>
    </message>
    <message>
        <source>TvClient_StatusError</source>
        <translation>The online status could not be read.</translation>
    </message>
    <message>
        <source>Please enter your username</source>
        <translation>Please enter your account</translation>
    </message>
    <message>
        <source>Please enter your password</source>
        <translation>Please enter your password</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>UpdateAppTitle</source>
        <translation> is available</translation>
    </message>
    <message>
        <source>UpdateAppLater</source>
        <translation>Later</translation>
    </message>
    <message>
        <source>UpdateAppNow</source>
        <translation>Update now</translation>
    </message>
    <message>
        <source>CONNECTION_ERROR</source>
        <translation>The service could not be reached.</translation>
    </message>
    <message>
        <source>UpdateAppIgnore</source>
        <translation>Ignore this version</translation>
    </message>
    <message>
        <source>UpdateAppIgnoreFailed</source>
        <translation>This version could not be marked as ignored:</translation>
    </message>
    <message>
        <source>username</source>
        <translation>account</translation>
    </message>
    <message>
        <source>password</source>
        <translation>password</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Account:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>Used time:</source>
        <translation>Used time:</translation>
    </message>
    <message>
        <source>Used flux:</source>
        <translation>Used traffic:</translation>
    </message>
    <message>
        <source>Min</source>
        <translation>min</translation>
    </message>
    <message>
        <source>MByte</source>
        <translation>MiB</translation>
    </message>
    <message>
        <source>Logout</source>
        <translation>Log out</translation>
    </message>
    <message>
        <source>Remember my password</source>
        <translation>Remember my password</translation>
    </message>
    <message>
        <source>Sign in Automatically</source>
        <translation>Sign in automatically</translation>
    </message>
    <message>
        <source>Reconnect Automatically</source>
        <translation>Reconnect automatically</translation>
    </message>
</context>
</TS>
