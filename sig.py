import subprocess, glob, time, signal, os, sys
env=dict(os.environ)
t0=time.time()
p=subprocess.Popen(["wine","/work/main/build/win32/bin/kdat.exe","extract","pak0.dat","-C","out","-q"]+sys.argv[1:],stdout=open("o.txt","wb"),stderr=open("e.txt","wb"))
while not glob.glob("out/later*/f*.bin") and p.poll() is None: time.sleep(0.005)
t1=time.time(); print("seen at %.2f"%(t1-t0))
p.send_signal(signal.SIGINT); p.wait(); t2=time.time()
print("ended %.2f after, rc %d"%(t2-t1,p.returncode)); print(open("e.txt").read()[-300:])
print(sum(len(f) for _,_,f in os.walk("out")))
