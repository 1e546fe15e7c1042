<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Tavex</name>
    <message>
        <source>TvClient_UndefineError</source>
        <translation>登录失败，原因未知。</translation>
    </message>
    <message>
        <source>TvClient_UsingAppointedMac</source>
        <translation>该账号只能在绑定的设备上登录：</translation>
    </message>
    <message>
        <source>TvClient_PwdAmendSuccessed</source>
        <translation>密码修改成功。</translation>
    </message>
    <message>
        <source>TvClient_NewAndConfirmPwdDiffer</source>
        <translation>新密码与确认密码不一致。</translation>
    </message>
    <message>
        <source>TvClient_TieUpCannotAmend</source>
        <translation>绑定的账号不能修改密码。</translation>
    </message>
    <message>
        <source>TvClient_SystemBufferFull</source>
        <translation>系统繁忙，请稍后再试。</translation>
    </message>
    <message>
        <source>TvClient_AccountBreakOff</source>
        <translation>该账号已停用。</translation>
    </message>
    <message>
        <source>TvClient_ChargeOrFluxOver</source>
        <translation>该账号的余额或流量已用完。</translation>
    </message>
    <message>
        <source>TvClient_UsingOnAppointedIp</source>
        <translation>该账号只能在绑定的地址上登录：</translation>
    </message>
    <message>
        <source>TvClient_AccountTieUp</source>
        <translation>该账号已绑定：</translation>
    </message>
    <message>
        <source>TvClient_InvalidAccountOrPwd</source>
        <translation>用户名或密码错误。</translation>
    </message>
    <message>
        <source>TvClient_NotAllowChangePwd</source>
        <translation>该账号不允许修改密码。</translation>
    </message>
    <message>
        <source>TvClient_AccountNotAllow</source>
        <translation>该账号不允许在此登录。</translation>
    </message>
    <message>
        <source>TvClient_IpNotAllowLogin</source>
        <translation>该 IP 地址不允许登录。</translation>
    </message>
    <message>
        <source>TvClient_AlreadyOnline</source>
        <translation>网络已经开放，无需登录。</translation>
    </message>
    <message>
        <source>TvClient_NotFoundTavex</source>
        <translation>在此网络上未找到认证网关。</translation>
    </message>
    <message>
        <source>TvClient_UsingNAT</source>
        <translation>认证网关看到的不是本机的地址。</translation>
    </message>
    <message>
        <source>TvClient_NetworkError</source>
        <translation>网络错误，请检查网络连接。</translation>
    </message>
    <message>
        <source>TvClient_StatusError</source>
        <translation>无法获取在线状态。</translation>
    </message>
    <message>
        <source>Please enter your username</source>
        <translation>请输入用户名</translation>
    </message>
    <message>
        <source>Please enter your password</source>
        <translation>请输入密码</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>UpdateAppTitle</source>
        <translation>发现新版本</translation>
    </message>
    <message>
        <source>UpdateAppLater</source>
        <translation>以后再说</translation>
    </message>
    <message>
        <source>UpdateAppNow</source>
        <translation>立即更新</translation>
    </message>
    <message>
        <source>username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>用户名：</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>密码：</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Used time:</source>
        <translation>已用时长：</translation>
    </message>
    <message>
        <source>Used flux:</source>
        <translation>已用流量：</translation>
    </message>
    <message>
        <source>Min</source>
        <translation>分钟</translation>
    </message>
    <message>
        <source>MByte</source>
        <translation>MB</translation>
    </message>
    <message>
        <source>Logout</source>
        <translation>注销</translation>
    </message>
    <message>
        <source>Remember my password</source>
        <translation>记住密码</translation>
    </message>
    <message>
        <source>Sign in Automatically</source>
        <translation>自动登录</translation>
    </message>
    <message>
        <source>Reconnect Automatically</source>
        <translation>自动重连</translation>
    </message>
</context>
<context>
    <name>TavexCli</name>
    <message>
        <source>Logged in at %1</source>
        <translation>已登录，网关 %1</translation>
    </message>
    <message>
        <source>Logged out of %1</source>
        <translation>已从 %1 注销</translation>
    </message>
    <message>
        <source>Login refused: %1</source>
        <translation>登录被拒绝：%1</translation>
    </message>
    <message>
        <source>No login is stored; log in first.</source>
        <translation>没有保存的登录，请先登录。</translation>
    </message>
    <message>
        <source>No login is stored; nothing to log out.</source>
        <translation>没有保存的登录，无需注销。</translation>
    </message>
    <message>
        <source>No stored account and password to sign in with ('tavex login', then 'tavex set remember on').</source>
        <translation>没有保存的账号和密码可用于自动登录（先运行 'tavex login'，再运行 'tavex set remember on'）。</translation>
    </message>
    <message>
        <source>Nothing to watch: no stored login, and 'sign-in' is off.</source>
        <translation>无需保持：没有保存的登录，且自动登录已关闭。</translation>
    </message>
    <message>
        <source>Online at %1</source>
        <translation>在线，网关 %1</translation>
    </message>
    <message>
        <source>Online: %1 %2, %3 %4</source>
        <translation>在线：%1 %2，%3 %4</translation>
    </message>
    <message>
        <source>Reconnect is off; the watch ends.</source>
        <translation>自动重连已关闭，保持服务结束。</translation>
    </message>
    <message>
        <source>Restoring the login at %1</source>
        <translation>正在恢复 %1 上的登录</translation>
    </message>
    <message>
        <source>Stopped.</source>
        <translation>已停止。</translation>
    </message>
    <message>
        <source>Trying again in %1 s</source>
        <translation>%1 秒后重试</translation>
    </message>
    <message>
        <source>code %1</source>
        <translation>代码 %1</translation>
    </message>
    <message>
        <source>login error code:%1</source>
        <translation>登录错误代码：%1</translation>
    </message>
    <message>
        <source>logout error code:%1</source>
        <translation>注销错误代码：%1</translation>
    </message>
    <message>
        <source>off</source>
        <translation>关</translation>
    </message>
    <message>
        <source>on</source>
        <translation>开</translation>
    </message>
</context>
</TS>
