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
        <translation>账号或密码错误。</translation>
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
        <translation>请输入账号</translation>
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
        <translation> 版本已发布</translation>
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
        <source>CONNECTION_ERROR</source>
        <translation>无法连接到服务。</translation>
    </message>
    <message>
        <source>UpdateAppIgnore</source>
        <translation>忽略此版本</translation>
    </message>
    <message>
        <source>UpdateAppIgnoreFailed</source>
        <translation>无法将此版本标记为忽略：</translation>
    </message>
    <message>
        <source>username</source>
        <translation>账号</translation>
    </message>
    <message>
        <source>password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>账号：</translation>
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
        <translation>MiB</translation>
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
        <source>The gateway's certificate could not be remembered: %1</source>
        <translation>无法记住网关的证书：%1</translation>
    </message>
    <message>
        <source>no gateway is stored; give one with --gateway</source>
        <translation>没有已保存的网关；请用 --gateway 指定</translation>
    </message>
    <message>
        <source>The certificates file could not be written: %1</source>
        <translation>无法写入证书文件：%1</translation>
    </message>
    <message>
        <source>The certificate of %1 is forgotten; the next login there remembers the one it meets.</source>
        <translation>已忘记 %1 的证书；下次在该网关登录时将记住所遇到的证书。</translation>
    </message>
    <message>
        <source>No certificate was remembered for %1.</source>
        <translation>没有为 %1 记住的证书。</translation>
    </message>
    <message>
        <source>Strict certificate check: %1</source>
        <translation>严格证书检查：%1</translation>
    </message>
    <message>
        <source>Gateway certificate (SHA-256): %1</source>
        <translation>网关证书（SHA-256）：%1</translation>
    </message>
    <message>
        <source>Gateway certificates: %1</source>
        <translation>网关证书文件：%1</translation>
    </message>
    <message>
        <source>tavex %1 is available: %2</source>
        <translation>tavex %1 已发布：%2</translation>
    </message>
    <message>
        <source>--push-url wants an http:// or https:// URL</source>
        <translation>--push-url 需要一个 http:// 或 https:// 网址</translation>
    </message>
    <message>
        <source>unknown option '%1'</source>
        <translation>未知选项 '%1'</translation>
    </message>
    <message>
        <source>unknown option '--%1'</source>
        <translation>未知选项 '--%1'</translation>
    </message>
    <message>
        <source>--%1 wants a value (write --%1=VALUE for one that starts with '-')</source>
        <translation>--%1 需要一个值（以 '-' 开头的值请写成 --%1=VALUE）</translation>
    </message>
    <message>
        <source>--%1 takes no value</source>
        <translation>--%1 不接受值</translation>
    </message>
    <message>
        <source>no command given</source>
        <translation>未给出命令</translation>
    </message>
    <message>
        <source>unknown command '%1'</source>
        <translation>未知命令 '%1'</translation>
    </message>
    <message>
        <source>--%1 belongs to '%2'</source>
        <translation>--%1 只能用于 '%2'</translation>
    </message>
    <message>
        <source>'%1' takes no arguments, got '%2'</source>
        <translation>'%1' 不接受参数，却收到了 '%2'</translation>
    </message>
    <message>
        <source>'set' wants a switch and on or off</source>
        <translation>'set' 需要一个开关名以及 on 或 off</translation>
    </message>
    <message>
        <source>--gateway wants HOST[:PORT], got '%1'</source>
        <translation>--gateway 需要 HOST[:PORT]，收到的是 '%1'</translation>
    </message>
    <message>
        <source>--interval wants whole seconds from 1 to 3600</source>
        <translation>--interval 需要 1 到 3600 之间的整数秒</translation>
    </message>
    <message>
        <source>--probe wants HOST[:PORT]</source>
        <translation>--probe 需要 HOST[:PORT]</translation>
    </message>
    <message>
        <source>--tls-port wants a port from 1 to 65535</source>
        <translation>--tls-port 需要 1 到 65535 之间的端口号</translation>
    </message>
    <message>
        <source>--ntp-port wants a port from 1 to 65535</source>
        <translation>--ntp-port 需要 1 到 65535 之间的端口号</translation>
    </message>
    <message>
        <source>--update wants HOST[:PORT]</source>
        <translation>--update 需要 HOST[:PORT]</translation>
    </message>
    <message>
        <source>--skip-network-check is only for a simulated portal (with --probe)</source>
        <translation>--skip-network-check 仅用于模拟的认证门户（须同时给出 --probe）</translation>
    </message>
    <message>
        <source>Try 'tavex %1--help'.</source>
        <translation>请尝试 'tavex %1--help'。</translation>
    </message>
    <message>
        <source>login error code:%1</source>
        <translation>登录错误代码：%1</translation>
    </message>
    <message>
        <source>Finding the gateway and logging in…</source>
        <translation>正在查找网关并登录…</translation>
    </message>
    <message>
        <source>Logging in at %1…</source>
        <translation>正在登录网关 %1…</translation>
    </message>
    <message>
        <source>Already online at %1; nothing was changed.</source>
        <translation>已在网关 %1 上在线，未做任何更改。</translation>
    </message>
    <message>
        <source>Logged in at %1</source>
        <translation>已登录，网关 %1</translation>
    </message>
    <message>
        <source>The login could not be stored: %1</source>
        <translation>无法保存登录信息：%1</translation>
    </message>
    <message>
        <source>The gateway %1 keeps the login; end it with 'tavex logout --gateway %1'.</source>
        <translation>网关 %1 仍保留此次登录；可用 'tavex logout --gateway %1' 结束。</translation>
    </message>
    <message>
        <source>No login is stored; log in first.</source>
        <translation>没有保存的登录，请先登录。</translation>
    </message>
    <message>
        <source>Online at %1</source>
        <translation>在线，网关 %1</translation>
    </message>
    <message>
        <source>Not logged in at the gateway %1.</source>
        <translation>未在网关 %1 上登录。</translation>
    </message>
    <message>
        <source>The gateway %1 did not answer.</source>
        <translation>网关 %1 没有应答。</translation>
    </message>
    <message>
        <source>The settings could not be written: %1</source>
        <translation>无法写入设置：%1</translation>
    </message>
    <message>
        <source>Logged out of %1</source>
        <translation>已从 %1 注销</translation>
    </message>
    <message>
        <source>logout error code:%1</source>
        <translation>注销错误代码：%1</translation>
    </message>
    <message>
        <source>unknown switch '%1'</source>
        <translation>未知开关 '%1'</translation>
    </message>
    <message>
        <source>'set' wants on or off</source>
        <translation>'set' 需要 on 或 off</translation>
    </message>
    <message>
        <source>The setting could not be saved: %1</source>
        <translation>无法保存设置：%1</translation>
    </message>
    <message>
        <source>on</source>
        <translation>开</translation>
    </message>
    <message>
        <source>off</source>
        <translation>关</translation>
    </message>
    <message>
        <source>(none)</source>
        <translation>（无）</translation>
    </message>
    <message>
        <source>Account: %1</source>
        <translation>账号：%1</translation>
    </message>
    <message>
        <source>Password stored: %1</source>
        <translation>已保存密码：%1</translation>
    </message>
    <message>
        <source>yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>no</source>
        <translation>否</translation>
    </message>
    <message>
        <source>Gateway: %1</source>
        <translation>网关：%1</translation>
    </message>
    <message>
        <source>Logged out on purpose: 'tavex watch' waits for the next login.</source>
        <translation>已主动注销：'tavex watch' 将等待下一次登录。</translation>
    </message>
    <message>
        <source>Settings file: %1</source>
        <translation>设置文件：%1</translation>
    </message>
    <message>
        <source>Device identity: %1</source>
        <translation>设备标识：%1</translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>Network changes are not watched: %1</source>
        <translation>不监视网络变化：%1</translation>
    </message>
    <message>
        <source>Stopped.</source>
        <translation>已停止。</translation>
    </message>
    <message>
        <source>(give it with --account NAME)</source>
        <translation>（请用 --account NAME 给出）</translation>
    </message>
    <message>
        <source>Interrupted.</source>
        <translation>已中断。</translation>
    </message>
    <message>
        <source>Already online at %1; what was missing is stored.</source>
        <translation>已在网关 %1 上在线；已保存缺少的信息。</translation>
    </message>
    <message>
        <source>The account was online already, so the gateway did not check the password; it is stored as typed for sign-in and reconnect.</source>
        <translation>该账号已经在线，因此网关没有核对密码；已按输入保存，供自动登录和自动重连使用。</translation>
    </message>
    <message>
        <source>No password is stored; &apos;%1&apos; needs it to log in by itself.</source>
        <translation>没有保存密码；&apos;%1&apos; 需要密码才能自动登录。</translation>
    </message>
    <message>
        <source>Nothing was changed: &apos;%1&apos; needs the password. Give it on a terminal (it is asked for) or with --password-stdin.</source>
        <translation>未做任何更改：&apos;%1&apos; 需要密码。请在终端中输入（会询问），或用 --password-stdin 给出。</translation>
    </message>
    <message>
        <source>The password is stored (%1); the gateway checks it at the next login.</source>
        <translation>密码已保存（%1）；网关将在下次登录时核对。</translation>
    </message>
    <message>
        <source>Kept alive by: %1</source>
        <translation>保持登录的进程：%1</translation>
    </message>
    <message>
        <source>Kept alive by: nobody (a running &apos;tavex watch&apos; or the window keeps the login alive)</source>
        <translation>保持登录的进程：无（运行中的 &apos;tavex watch&apos; 或窗口会保持登录）</translation>
    </message>
    <message>
        <source>Report each login to the update host: %1</source>
        <translation>每次登录后向更新服务器报告：%1</translation>
    </message>
    <message>
        <source>Check for new versions: %1</source>
        <translation>检查新版本：%1</translation>
    </message>
    <message>
        <source>yes, in the settings file</source>
        <translation>是，保存在设置文件中</translation>
    </message>
    <message>
        <source>yes, in the settings file (the desktop keyring: %1)</source>
        <translation>是，保存在设置文件中（桌面密钥环：%1）</translation>
    </message>
    <message>
        <source>yes, in the desktop keyring</source>
        <translation>是，保存在桌面密钥环中</translation>
    </message>
    <message>
        <source>in the desktop keyring, which cannot be read here (%1)</source>
        <translation>保存在桌面密钥环中，此处无法读取（%1）</translation>
    </message>
    <message>
        <source>no item for the account</source>
        <translation>没有该账号的条目</translation>
    </message>
</context>
<context>
    <name>GatewayCertificates</name>
    <message>
        <source>The certificate of the gateway %1 changed: was %2, now %3.</source>
        <translation>网关 %1 的证书已更改：原为 %2，现为 %3。</translation>
    </message>
    <message>
        <source>The login was refused before the account and password were sent: this may be someone else answering in the gateway's place. If the gateway's certificate was renewed on purpose (ask its operator for the new fingerprint), accept the new one with 'tavex forget-certificate --gateway %1' and log in again.</source>
        <translation>登录在发送账号和密码之前已被拒绝：可能有他人冒充网关应答。如果网关的证书是有意更新的（请向网关管理员核对新的指纹），请用 'tavex forget-certificate --gateway %1' 接受新证书后重新登录。</translation>
    </message>
    <message>
        <source>There is no data folder to keep the gateways' certificates in.</source>
        <translation>没有可保存网关证书的数据文件夹。</translation>
    </message>
    <message>
        <source>%1: it cannot be read, and it could not be set aside</source>
        <translation>%1：无法读取，也无法移到一旁</translation>
    </message>
    <message>
        <source>%1: no certificate fingerprint to remember for the gateway &quot;%2&quot;</source>
        <translation>%1：没有可为网关“%2”记住的证书指纹</translation>
    </message>
</context>
<context>
    <name>LoginPreflight</name>
    <message>
        <source>The account name and password are too long: together with this device's details the login form would take %1 bytes, and the gateway accepts at most %2.</source>
        <translation>账号和密码过长：加上本设备的信息，登录表单将有 %1 字节，而网关最多接受 %2 字节。</translation>
    </message>
</context>
<context>
    <name>PrivateFiles</name>
    <message>
        <source>no folder to keep the file in</source>
        <translation>没有可存放该文件的文件夹</translation>
    </message>
    <message>
        <source>larger than %1 bytes</source>
        <translation>大于 %1 字节</translation>
    </message>
    <message>
        <source>the data could not be written</source>
        <translation>无法写入数据</translation>
    </message>
    <message>
        <source>locked by another process (pid %1)</source>
        <translation>已被另一个进程锁定（pid %1）</translation>
    </message>
    <message>
        <source>locked by another process</source>
        <translation>已被另一个进程锁定</translation>
    </message>
    <message>
        <source>the lock could not be made</source>
        <translation>无法创建锁文件</translation>
    </message>
    <message>
        <source>The file %1 could not be read; it was set aside as %2.</source>
        <translation>无法读取文件 %1；已将其改名为 %2 另行保留。</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>不是普通文件</translation>
    </message>
    <message>
        <source>it is a symbolic link, and links are not followed for the client's own files</source>
        <translation>它是一个符号链接，而客户端自己的文件不会跟随链接</translation>
    </message>
    <message>
        <source>it is not a regular file</source>
        <translation>它不是普通文件</translation>
    </message>
    <message>
        <source>it belongs to another user (uid %1), not to this one</source>
        <translation>它属于另一个用户（uid %1），而不是当前用户</translation>
    </message>
    <message>
        <source>The file %1 is not used: %2. Remove it (or put a regular file of your own in its place) and try again.</source>
        <translation>未使用文件 %1：%2。请删除它（或用自己的普通文件代替）后重试。</translation>
    </message>
</context>
<context>
    <name>SettingFileController</name>
    <message>
        <source>There is no data folder to keep the settings in.</source>
        <translation>没有可以保存设置的数据文件夹。</translation>
    </message>
    <message>
        <source>%1: the setting &quot;%2&quot; cannot be stored (a key must not be empty or hold &quot;:=&quot;, &quot;;\n&quot; or NUL; a value must not hold &quot;;\n&quot; or NUL)</source>
        <translation>%1：无法保存设置“%2”（键不能为空，也不能包含“:=”、“;\n”或 NUL；值不能包含“;\n”或 NUL）</translation>
    </message>
    <message>
        <source>%1: it cannot be read, and it could not be set aside</source>
        <translation>%1：无法读取，也无法将其改名另行保留</translation>
    </message>
</context>
<context>
    <name>tavex::LoadingOverlay</name>
    <message>
        <source>Working</source>
        <translation>处理中</translation>
    </message>
</context>
<context>
    <name>tavex::TavexClientWSViewController</name>
    <message>
        <source>The address given for it is not a web address, so it is not opened: %1</source>
        <translation>为其提供的地址不是网页地址，因此不会打开：%1</translation>
    </message>
    <message>
        <source>(none)</source>
        <translation>（无）</translation>
    </message>
    <message>
        <source>Gateway certificate changed</source>
        <translation>网关证书已更改</translation>
    </message>
    <message>
        <source>Not logged in</source>
        <translation>未登录</translation>
    </message>
    <message>
        <source>The settings could not be saved: %1</source>
        <translation>无法保存设置：%1</translation>
    </message>
    <message>
        <source>Used time: %1 min, Used traffic: %2 MiB</source>
        <translation>已用时长：%1 分钟，已用流量：%2 MiB</translation>
    </message>
    <message>
        <source>Logged in again.</source>
        <translation>已重新登录。</translation>
    </message>
    <message>
        <source>The login was lost; logging in again…</source>
        <translation>登录已断开，正在重新登录…</translation>
    </message>
    <message>
        <source>Logging in again…</source>
        <translation>正在重新登录…</translation>
    </message>
    <message>
        <source>Logged out.</source>
        <translation>已注销。</translation>
    </message>
    <message>
        <source>This window keeps the login alive.</source>
        <translation>由本窗口保持登录。</translation>
    </message>
    <message>
        <source>Kept alive by %1.</source>
        <translation>由 %1 保持登录。</translation>
    </message>
    <message>
        <source>The account was online already, so the gateway did not check the password; it is kept as typed.</source>
        <translation>该账号已经在线，因此网关没有核对密码；已按输入保存。</translation>
    </message>
    <message>
        <source>No password is kept to log in again with. Log out, then log in: the password the gateway accepts is kept for this switch.</source>
        <translation>没有可用于重新登录的密码。请先注销再登录：网关接受的密码将为此开关保存。</translation>
    </message>
    <message>
        <source>Tavex %1 is available</source>
        <translation>Tavex %1 已发布</translation>
    </message>
    <message>
        <source>Logged in again</source>
        <translation>已重新登录</translation>
    </message>
    <message>
        <source>The login at %1 is back.</source>
        <translation>%1 上的登录已恢复。</translation>
    </message>
    <message>
        <source>Login lost</source>
        <translation>登录已丢失</translation>
    </message>
    <message>
        <source>The gateway %1 no longer has the login; logging in again.</source>
        <translation>网关 %1 上的登录已失效；正在重新登录。</translation>
    </message>
    <message>
        <source>Reconnect stopped</source>
        <translation>已停止自动重连</translation>
    </message>
    <message>
        <source>This network asks for a login.</source>
        <translation>此网络要求登录。</translation>
    </message>
    <message>
        <source>Data folder: %1</source>
        <translation>数据文件夹：%1</translation>
    </message>
    <message>
        <source>Settings: %1</source>
        <translation>设置：%1</translation>
    </message>
    <message>
        <source>Certificates: %1</source>
        <translation>证书：%1</translation>
    </message>
    <message>
        <source>Daily usage: %1</source>
        <translation>每日用量：%1</translation>
    </message>
    <message>
        <source>Log out to change this: while logged in, the stored password is what signing in and reconnecting use.</source>
        <translation>请先注销再更改：登录期间，自动登录和自动重连使用的是已保存的密码。</translation>
    </message>
    <message>
        <source>Tavex %1 is available; you will be asked after logging in.</source>
        <translation>Tavex %1 已发布；登录后将询问您是否更新。</translation>
    </message>
    <message>
        <source>Settings not saved</source>
        <translation>设置未保存</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>Certificate changed</source>
        <translation>证书已变更</translation>
    </message>
    <message>
        <source>The gateway %1 showed another certificate than the one remembered for it.</source>
        <translation>网关 %1 出示的证书与记住的证书不同。</translation>
    </message>
    <message>
        <source>Remembered:</source>
        <translation>记住的证书：</translation>
    </message>
    <message>
        <source>Shown now:</source>
        <translation>现在出示的证书：</translation>
    </message>
    <message>
        <source>The login was refused before the account and password were sent: this may be someone else answering in the gateway&apos;s place. Trust the new certificate only if the gateway&apos;s operator confirms that it was renewed.</source>
        <translation>登录在发送账号和密码之前已被拒绝：可能有他人冒充网关应答。只有在网关管理员确认证书已更新时，才信任新证书。</translation>
    </message>
    <message>
        <source>Do not log in</source>
        <translation>不登录</translation>
    </message>
    <message>
        <source>Trust the new certificate</source>
        <translation>信任新证书</translation>
    </message>
    <message numerus="yes">
        <source>%n min</source>
        <translation>
            <numerusform>%n 分钟</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <translation>%1 小时 %2 分钟</translation>
    </message>
    <message>
        <source>%1 d %2 h</source>
        <translation>%1 天 %2 小时</translation>
    </message>
    <message>
        <source>%1 (for %2)</source>
        <translation>%1（已 %2）</translation>
    </message>
    <message>
        <source>Cannot log in</source>
        <translation>无法登录</translation>
    </message>
    <message>
        <source>The login failed.</source>
        <translation>登录失败。</translation>
    </message>
    <message>
        <source>Login failed</source>
        <translation>登录失败</translation>
    </message>
    <message>
        <source>The logout failed.</source>
        <translation>注销失败。</translation>
    </message>
    <message>
        <source>Logout failed</source>
        <translation>注销失败</translation>
    </message>
    <message>
        <source>Logged out by the gateway</source>
        <translation>已被网关注销</translation>
    </message>
    <message>
        <source>Password needed</source>
        <translation>需要密码</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>The gateway %1 showed another certificate; the login was refused before anything was sent.</source>
        <translation>网关 %1 出示了另一个证书；登录在发送任何内容之前已被拒绝。</translation>
    </message>
</context>
<context>
    <name>tavex::TavexMainWindow</name>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Report each login to the update host</source>
        <translation>每次登录后向更新服务器报告</translation>
    </message>
    <message>
        <source>Check for new versions</source>
        <translation>检查新版本</translation>
    </message>
    <message>
        <source>Still logged in</source>
        <translation>仍处于登录状态</translation>
    </message>
    <message>
        <source>The client keeps running in the tray. Choose Quit from its menu to end it.</source>
        <translation>客户端在系统托盘中继续运行。要结束它，请在托盘菜单中选择“退出”。</translation>
    </message>
    <message>
        <source>Menu</source>
        <translation>菜单</translation>
    </message>
    <message>
        <source>Account:</source>
        <translation>账号：</translation>
    </message>
    <message>
        <source>Gateway:</source>
        <translation>网关：</translation>
    </message>
    <message>
        <source>Since:</source>
        <translation>登录时间：</translation>
    </message>
    <message>
        <source>This login</source>
        <translation>本次登录</translation>
    </message>
    <message>
        <source>Last 30 days</source>
        <translation>最近 30 天</translation>
    </message>
    <message>
        <source>Settings…</source>
        <translation>设置…</translation>
    </message>
    <message>
        <source>About Tavex</source>
        <translation>关于 Tavex</translation>
    </message>
</context>
<context>
    <name>tavex::TavexTray</name>
    <message>
        <source>Sign in automatically at login</source>
        <translation>登录桌面时自动登录</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Online</source>
        <translation>在线</translation>
    </message>
    <message>
        <source>Offline</source>
        <translation>离线</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>隐藏</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>显示</translation>
    </message>
    <message>
        <source>Could not remove %1</source>
        <translation>无法删除 %1</translation>
    </message>
    <message>
        <source>Could not create %1</source>
        <translation>无法创建 %1</translation>
    </message>
    <message>
        <source>Could not write %1: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>登录桌面时启动</translation>
    </message>
</context>
<context>
    <name>Session</name>
    <message>
        <source>unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>The gateway %1 was found, but the secure connection to its login port failed (see --verbose for why).</source>
        <translation>已找到网关 %1，但与其登录端口的安全连接失败（用 --verbose 查看原因）。</translation>
    </message>
    <message>
        <source>The gateway %1 did not answer the login as a gateway does.</source>
        <translation>网关 %1 对登录的应答不是网关应有的应答。</translation>
    </message>
    <message>
        <source>No login portal took the probe, so this machine may be online already (logged in from a browser, say): then nothing needs doing. To log in at a gateway you know, name it: tavex login --gateway HOST[:PORT].</source>
        <translation>没有认证门户拦截探测请求，本机可能已经在线（例如已在浏览器中登录），那就无需任何操作。要在已知的网关登录，请指定它：tavex login --gateway HOST[:PORT]。</translation>
    </message>
    <message>
        <source>No login is stored; nothing to log out.</source>
        <translation>没有保存的登录，无需注销。</translation>
    </message>
    <message>
        <source>No password is stored, and &apos;%1&apos; needs one to log in by itself.</source>
        <translation>没有保存密码，而 &apos;%1&apos; 需要密码才能自动登录。</translation>
    </message>
    <message>
        <source>Restoring the login at %1</source>
        <translation>正在恢复网关 %1 上的登录</translation>
    </message>
    <message>
        <source>Online: %1, %2</source>
        <translation>在线：%1，%2</translation>
    </message>
    <message>
        <source>The gateway %1 lost the login it had just accepted; waiting before the next.</source>
        <translation>网关 %1 刚接受的登录随即丢失；稍候再登录。</translation>
    </message>
    <message>
        <source>The gateway %1 no longer has this login.</source>
        <translation>网关 %1 上已没有此次登录。</translation>
    </message>
    <message>
        <source>The gateway %1 did not answer.</source>
        <translation>网关 %1 没有应答。</translation>
    </message>
    <message>
        <source>Finding the gateway and logging in</source>
        <translation>正在查找网关并登录</translation>
    </message>
    <message>
        <source>Logging in at %1</source>
        <translation>正在登录网关 %1</translation>
    </message>
    <message>
        <source>Logged in at %1</source>
        <translation>已登录，网关 %1</translation>
    </message>
    <message>
        <source>Already online at %1</source>
        <translation>已在网关 %1 上在线</translation>
    </message>
    <message>
        <source>Login refused: %1</source>
        <translation>登录被拒绝：%1</translation>
    </message>
    <message>
        <source>Login failed: %1</source>
        <translation>登录失败：%1</translation>
    </message>
    <message>
        <source>(the stored account and password are used: &apos;tavex set remember on&apos;, then &apos;tavex login&apos;; or &apos;tavex set reconnect on&apos;, which asks for the password)</source>
        <translation>（需要已保存的账号和密码：先运行 &apos;tavex set remember on&apos;，再运行 &apos;tavex login&apos;；或运行 &apos;tavex set reconnect on&apos;，它会询问密码）</translation>
    </message>
    <message>
        <source>The login could not be stored: %1</source>
        <translation>无法保存登录信息：%1</translation>
    </message>
    <message>
        <source>Trying again in %1 s</source>
        <translation>%1 秒后重试</translation>
    </message>
    <message>
        <source>Logged out on purpose; waiting for the next login before keeping it alive.</source>
        <translation>已主动注销；等待下一次登录后再继续保持在线。</translation>
    </message>
    <message>
        <source>A new login at %1; keeping it alive.</source>
        <translation>网关 %1 上有新的登录；继续保持在线。</translation>
    </message>
    <message>
        <source>The network changed; checking soon.</source>
        <translation>网络已变化，即将检查。</translation>
    </message>
    <message>
        <source>Nothing to keep alive yet: no stored login, and &apos;sign-in&apos; is off. Waiting for a login.</source>
        <translation>暂无需保持：没有保存的登录，且 &apos;sign-in&apos;（自动登录）已关闭。正在等待登录。</translation>
    </message>
    <message>
        <source>Reconnect is off; the login is not kept alive.</source>
        <translation>自动重连已关闭，不再保持此次登录。</translation>
    </message>
    <message>
        <source>%1 keeps the login alive; following its status.</source>
        <translation>由 %1 保持登录；此处只跟随其状态。</translation>
    </message>
    <message>
        <source>Another process</source>
        <translation>另一个进程</translation>
    </message>
    <message>
        <source>A logout came while logging in at %1; that login is ended again.</source>
        <translation>在网关 %1 登录期间用户已注销；该次登录已随即结束。</translation>
    </message>
    <message>
        <source>NetworkManager finds that this network asks for a login.</source>
        <translation>NetworkManager 发现此网络要求登录。</translation>
    </message>
    <message>
        <source>NetworkManager confirms full connectivity since the login.</source>
        <translation>NetworkManager 确认登录后网络已完全连通。</translation>
    </message>
    <message>
        <source>NetworkManager&apos;s connectivity: %1</source>
        <translation>NetworkManager 的网络连通状态：%1</translation>
    </message>
</context>
<context>
    <name>KeepAlive</name>
    <message>
        <source>The login was lost and &apos;reconnect&apos; is off: waiting for the next login.</source>
        <translation>登录已断开，且 &apos;reconnect&apos;（自动重连）已关闭：等待下一次登录。</translation>
    </message>
    <message>
        <source>&apos;reconnect&apos; is off: waiting for the next login.</source>
        <translation>&apos;reconnect&apos;（自动重连）已关闭：等待下一次登录。</translation>
    </message>
    <message>
        <source>another program</source>
        <translation>另一个程序</translation>
    </message>
    <message>
        <source>%1 (pid %2)</source>
        <translation>%1（pid %2）</translation>
    </message>
    <message>
        <source>The password is in the desktop keyring, which cannot be read now (%1); waiting for it.</source>
        <translation>密码保存在桌面密钥环中，目前无法读取（%1）；正在等待。</translation>
    </message>
</context>
<context>
    <name>DataFolder</name>
    <message>
        <source>There is no home folder to keep the settings in: set HOME (or XDG_DATA_HOME) to an absolute path.</source>
        <translation>没有可存放设置的主文件夹：请将 HOME（或 XDG_DATA_HOME）设为绝对路径。</translation>
    </message>
</context>
<context>
    <name>ClientSettings</name>
    <message>
        <source>The desktop keyring did not take the password (%1); it is kept in the settings file until the keyring takes it.</source>
        <translation>桌面密钥环未接受密码（%1）；在密钥环接受之前，密码保存在设置文件中。</translation>
    </message>
    <message>
        <source>The password in the desktop keyring is erased the next time tavex runs where the keyring answers (here: %1).</source>
        <translation>桌面密钥环中的密码将在 tavex 下次于能访问密钥环的环境中运行时删除（此处：%1）。</translation>
    </message>
    <message>
        <source>The desktop keyring did not erase the password (%1); it is erased at the next run that reaches the keyring.</source>
        <translation>桌面密钥环未删除密码（%1）；将在下次能访问密钥环时删除。</translation>
    </message>
</context>
<context>
    <name>tavex::AboutView</name>
    <message>
        <source>About Tavex</source>
        <translation>关于 Tavex</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>版本 %1</translation>
    </message>
    <message>
        <source>Logs this machine into a network whose gateway admits a device only after its user has logged in, and keeps the login.</source>
        <translation>将本机登录到需要用户登录后才放行设备的网络网关，并保持登录。</translation>
    </message>
    <message>
        <source>Licence: MIT. Copyright (c) 2026 The tavex authors.</source>
        <translation>许可证：MIT。版权所有 (c) 2026 The tavex authors。</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>tavex::SettingsView</name>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Refuse a gateway whose certificate changed</source>
        <translation>拒绝证书已变更的网关</translation>
    </message>
    <message>
        <source>Before the account and password are sent, the gateway&apos;s certificate is compared with the one remembered; when it changed, you are asked first.</source>
        <translation>发送账号和密码之前，先将网关的证书与记住的证书比较；证书变更时会先询问您。</translation>
    </message>
    <message>
        <source>Report each login to the update host</source>
        <translation>每次登录后向更新主机报告</translation>
    </message>
    <message>
        <source>Tells the gateway&apos;s update host which client version logged in.</source>
        <translation>告知网关的更新主机登录所用的客户端版本。</translation>
    </message>
    <message>
        <source>Check for new versions</source>
        <translation>检查新版本</translation>
    </message>
    <message>
        <source>Asks the push service whether a newer version is published.</source>
        <translation>向推送服务询问是否发布了新版本。</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>tavex::UsageChart</name>
    <message>
        <source>Usage over this login</source>
        <translation>本次登录的用量</translation>
    </message>
    <message>
        <source>No readings yet.</source>
        <translation>尚无读数。</translation>
    </message>
    <message>
        <source>%1 MiB in %2 min</source>
        <translation>%2 分钟内 %1 MiB</translation>
    </message>
    <message numerus="yes">
        <source>Usage of the last %n days</source>
        <translation>
            <numerusform>最近 %n 天的用量</numerusform>
        </translation>
    </message>
    <message>
        <source>The chart fills with each status answer.</source>
        <translation>每次状态查询后图表会更新。</translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <translation>%1 MiB</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 分钟</translation>
    </message>
    <message>
        <source>No readings kept yet.</source>
        <translation>尚未保存读数。</translation>
    </message>
    <message>
        <source>%1 MiB a day</source>
        <translation>每天 %1 MiB</translation>
    </message>
    <message>
        <source>%1 min a day</source>
        <translation>每天 %1 分钟</translation>
    </message>
</context>
</TS>
