#!/usr/bin/env python3
# Where a platform command's time goes inside the service, from its Business.log (UTF-8 text, the
# rolled parts first): for every command of a load run (actions "LOAD-..."), the stamps of its lines
# from the WebSocket text in to the reply written out, and per stage p50/p99/max in ms.
#   load-stages.py BUSINESS_TEXT [ACTION_PREFIX]   (only the actions starting with the prefix)
import re,sys,collections
pat=re.compile(r'^\ufeff?\[(\d+):(\d+):([\d.]+)\]\[\d+\]\[\w+\]:(.*?)编号\[(LOAD-[0-9-]+)\]')
pat2=re.compile(r'^\ufeff?\[(\d+):(\d+):([\d.]+)\]\[\d+\]\[\w+\]:(\[WS\]\S+).*"action":"(LOAD-[0-9-]+)"')
ev=collections.defaultdict(dict)
for line in open(sys.argv[1],encoding='utf-8',errors='replace'):
    m=pat.match(line) or pat2.match(line)
    if not m: continue
    t=int(m[1])*3600+int(m[2])*60+float(m[3]); what=m[4]; a=m[5]
    if '收到数据' in what: k='rx'
    elif '压入队列' in what: k='queued'
    elif '取出队列' in what: k='taken'
    elif '转发数据 -> TCP' in what: k='fwd'
    elif 'TCP]转发数据 -> WS' in what: k='reply'
    elif '写入发送队列' in what: k='sendq'
    elif '发送数据' in what: k='sent'
    else: continue
    if len(sys.argv) > 2 and not a.startswith(sys.argv[2]): continue
    ev[a].setdefault(k,t)
stages=[('intake','rx','queued'),('queue wait','queued','taken'),('build+send','taken','fwd'),('meter+decode','fwd','reply'),('to send queue','reply','sendq'),('send worker','sendq','sent'),('total in service','rx','sent')]
for name,a,b in stages:
    d=sorted((e[b]-e[a])*1000 for e in ev.values() if a in e and b in e)
    if not d: continue
    p=lambda q:d[min(len(d)-1,int(q*(len(d)-1)+0.5))]
    print(f"{name:18s} n={len(d):6d} p50 {p(.5):7.1f} p99 {p(.99):7.1f} max {d[-1]:7.1f} ms")
